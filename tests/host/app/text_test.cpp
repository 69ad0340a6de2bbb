#include <gtest/gtest.h>

#include <regex>

#include "../fakes.h"
#include "app/jsonutil.h"
#include "app/log.h"
#include "app/textutil.h"

using namespace norvale;
using namespace std::chrono_literals;

TEST(ParseBitrate, Table) {
  struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"16M", 16000000}, {"1.5m", 1500000}, {"800k", 800000},    {"800K", 800000},  {"24000000", 24000000},
      {"16Mbps", 0},     {"-2M", -2000000}, {" 2.5M ", 2500000}, {"M", 0},          {"", 0},
      {"   ", 0},        {"abc", 0},        {"1e3k", 1000000},   {"0.0000001M", 0}, {"2.9", 2},
      {"-0.5k", -500},   {"16 M", 0},
  };
  for (auto& c : cases) EXPECT_EQ(parseBitrateBps(c.in), c.want) << c.in;
}

TEST(SplitArgs, Table) {
  using v = std::vector<std::string>;
  struct {
    const char* in;
    v want;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\t a\tb ", {"a", "b"}},
      {R"("C:\Program Files\x.exe" --fps 30)", {R"(C:\Program Files\x.exe)", "--fps", "30"}},
      {R"(C:\tools\cap.exe --x)", {R"(C:\tools\cap.exe)", "--x"}},
      {"'single quoted' x", {"single quoted", "x"}},
      {R"(a "" b)", {"a", "b"}},
      {R"(pre"fix mid"post)", {"prefix midpost"}},
      {R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
      {R"(run "unterminated rest)", {"run", "unterminated rest"}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(splitArgs(c.in), c.want) << c.in;
}

TEST(PrefixLogger, JoinsPartialWritesAndStripsLineEnds) {
  norvale::testing::logCapture logs;
  std::vector<std::string> seen;
  prefixLogger pl("norvale-webrtc-host: [capture] ", [&](const std::string& l) { seen.push_back(l); });
  EXPECT_EQ(pl.write("half a ", 7), 7u);
  EXPECT_TRUE(logs.lines().empty());
  std::string rest = "line\r\nsecond\nthird\r\r\n tail";
  EXPECT_EQ(pl.write(rest.data(), rest.size()), rest.size());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" norvale-webrtc-host: [capture] half a line\n"), std::string::npos);
  EXPECT_NE(lines[1].find("[capture] second\n"), std::string::npos);
  EXPECT_NE(lines[2].find("[capture] third\n"), std::string::npos);
  EXPECT_EQ(seen, (std::vector<std::string>{"half a line", "second", "third"}));
}

TEST(PrefixLogger, CutsLinesWithoutLineFeedAtTheLimit) {
  norvale::testing::logCapture logs;
  std::vector<size_t> seen;
  prefixLogger pl("[c] ", [&](const std::string& l) { seen.push_back(l.size()); });
  const size_t max = prefixLogger::maxLine;
  std::string chunk(max - 1, 'x');
  pl.write(chunk.data(), chunk.size());
  EXPECT_TRUE(seen.empty());
  std::string more(2 * max + 12, 'y');  // completes the first piece, two more whole, 11 bytes left
  pl.write(more.data(), more.size());
  EXPECT_EQ(seen, (std::vector<size_t>{max, max, max}));
  pl.write("\n", 1);
  EXPECT_EQ(seen, (std::vector<size_t>{max, max, max, 11}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[c] " + chunk + "y\n"), std::string::npos);
  EXPECT_NE(lines[3].find("[c] " + std::string(11, 'y') + "\n"), std::string::npos);
}

TEST(Log, LineFormatToTheMicrosecond) {
  norvale::testing::logCapture logs;
  logLine("hello");
  logLine("with newline\n");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_EQ(lines[1].substr(27), "with newline\n");
}

TEST(Log, DurationsAndQuoting) {
  EXPECT_EQ(durStr(40s), "40s");
  EXPECT_EQ(durStr(1500ms), "1.5s");
  EXPECT_EQ(durStr(250ms), "250ms");
  EXPECT_EQ(durStr(65200ms), "1m5.2s");
  EXPECT_EQ(durStr(0s), "0s");
  EXPECT_EQ(durStrMs(std::chrono::microseconds(40012600)), "40.013s");
  EXPECT_EQ(quoteStr("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(quoteStr("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quoteStr(std::string("\x01\xff", 2)), R"("\x01\xff")");
}

TEST(Tailnet, AddressesAndPort) {
  std::vector<tailnetAddr> addrs = {{"eth0", "192.168.1.5"},         {"tailscale0", "100.101.102.103"},
                                    {"odd", "100.128.0.1"},          {"low", "100.63.255.255"},
                                    {"mapped", "::ffff:100.64.0.1"}, {"v6", "fd7a:115c::1"}};
  auto lines = tailnetLines(":9000", addrs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "norvale-webrtc-host: tailnet IP 100.101.102.103 (interface \"tailscale0\") — iOS App 连接地址: "
            "100.101.102.103:9000");
  EXPECT_NE(lines[1].find("tailnet IP 100.64.0.1 (interface \"mapped\")"), std::string::npos);
  for (const char* listen : {"100.64.0.9", "host:", ""}) {
    auto l = tailnetLines(listen, {{"t", "100.64.0.9"}});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].ends_with("100.64.0.9:8771")) << listen;
  }
  auto none = tailnetLines(":8771", {{"eth0", "10.0.0.1"}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].find("未检测到 tailnet IP"), std::string::npos);
}

TEST(Json, EncodingEscapesAndSortsKeys) {
  EXPECT_EQ(encodeJSON(json{{"t", "x"}, {"a", "<b>&"}}), R"({"a":"\u003cb\u003e\u0026","t":"x"})");
  EXPECT_FALSE(parseJSON(std::string(100000, '[')).has_value());
  EXPECT_FALSE(parseJSON("{\"a\":1} trailing").has_value());
  EXPECT_TRUE(parseJSON(" {\"a\":[1,2]} ").has_value());
}

// The update command's result keeps its key order; an error text from a server may hold
// invalid UTF-8, which is replaced instead of ending the program.
TEST(Json, OrderedEncodingKeepsOrderAndSurvivesBadText) {
  nlohmann::ordered_json v;
  v["t"] = "x";
  v["error"] = std::string("bad \xff<");
  EXPECT_EQ(encodeJSON(v), "{\"t\":\"x\",\"error\":\"bad \xef\xbf\xbd\\u003c\"}");
  EXPECT_EQ(encodeJSON(json{{"e", std::string("\xc3")}}), "{\"e\":\"\xef\xbf\xbd\"}");
}
