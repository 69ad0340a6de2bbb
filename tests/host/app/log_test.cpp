// Log levels, device text in log lines, the per-key rate limit and log files kept below
// their size limit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "../../support/log_capture.h"
#include "app/log.h"
#include "app/log_limit.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

// Restores the process's level when a test is done with it.
struct levelGuard {
  logLevel saved = currentLogLevel();
  ~levelGuard() { setLogLevel(saved); }
};

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A directory of its own, removed afterwards.
struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/norvale-log-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(LogLevel, LinesAtOrAboveTheLevelAreWritten) {
  levelGuard g;
  struct {
    const char* set;
    bool error, warn, info, debug;
  } cases[] = {
      {"error", true, false, false, false},
      {"warn", true, true, false, false},
      {"info", true, true, true, false},
      {"debug", true, true, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    logLevel l;
    ASSERT_TRUE(parseLogLevel(c.set, l));
    setLogLevel(l);
    norvale::testing::logCapture logs;
    logError("e-line");
    logWarn("w-line");
    logLine("i-line");
    logDebug("d-line");
    EXPECT_EQ(logs.has("e-line"), c.error);
    EXPECT_EQ(logs.has("w-line"), c.warn);
    EXPECT_EQ(logs.has("i-line"), c.info);
    EXPECT_EQ(logs.has("d-line"), c.debug);
    // The level decides only whether a line is written; its text carries no level name.
    for (auto& line : logs.lines()) EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\S+ \S+ [ewid]-line\n$)")));
  }
  logLevel l;
  for (const char* bad : {"", "INFO", "verbose", "warning", "info "}) EXPECT_FALSE(parseLogLevel(bad, l)) << bad;
}

TEST(PeerText, QuotedAndCut) {
  std::string forged = "x\n2026/12/15 02:44:39.123456 norvale-webrtc-host: [Mallory·a] took control";
  std::string long1M(1 << 20, 'a');
  std::string longUTF8;
  for (int i = 0; i < 100; i++) longUTF8 += "é€";  // 2- and 3-byte characters
  struct {
    const char* name;
    std::string in;
    std::string want;  // "" = checked by the rules below only
  } cases[] = {
      {"plain", "iPad", "\"iPad\""},
      {"empty", "", "\"\""},
      {"forged line", forged, "\"x\\n2026/12/15 02:44:39.123456 norvale-webrtc-host: [Mallory·a] took control\""},
      {"carriage return and escape", "a\rb\x1b[2Jc", "\"a\\rb\\x1b[2Jc\""},
      {"invalid UTF-8", "\xff\xfe", "\"\\xff\\xfe\""},
      {"next line U+0085",
       "a\xc2\x85"
       "b",
       "\"a\\u0085b\""},
      {"1 MiB", long1M, ""},
      {"long UTF-8", longUTF8, ""},
      {"long control characters", std::string(1000, '\n'), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = peerText(c.in);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.find('\r'), std::string::npos);
    EXPECT_LE(got.size(), peerTextMax + 40);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    // A cut text: the quoted start, an ellipsis and the whole length.
    std::string tail = sfmt("…\" (%zu bytes)", c.in.size());
    ASSERT_GT(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_EQ(got[0], '"');
    if (c.in == longUTF8) {
      // Never a character cut in two: what is inside the quotes is whole characters.
      std::string inner = got.substr(1, got.size() - tail.size() - 1);
      EXPECT_EQ(longUTF8.compare(0, inner.size(), inner), 0);
      EXPECT_EQ(inner.size() % 5, 0u);
    }
  }
}

TEST(LogLimiter, BurstsPerWindowAndKey) {
  logLimiter lim(1s, 3);
  auto t = logLimiter::clock::now();
  int passed = 0, sup = -1;
  for (int i = 0; i < 10; i++)
    if (lim.allow("10.0.0.1", t + i * 10ms, sup)) passed++;
  EXPECT_EQ(passed, 3);
  EXPECT_TRUE(lim.allow("10.0.0.2", t, sup));  // another address has a window of its own
  EXPECT_EQ(sup, 0);
  // The first line of the next window carries the count of those held back.
  EXPECT_TRUE(lim.allow("10.0.0.1", t + 1s, sup));
  EXPECT_EQ(sup, 7);
  EXPECT_EQ(suppressedSuffix(sup), " (+7 similar suppressed)");
  EXPECT_TRUE(lim.allow("10.0.0.1", t + 1s, sup));
  EXPECT_EQ(sup, 0);
  EXPECT_EQ(suppressedSuffix(0), "");
}

TEST(LogLimiter, KeysAreBounded) {
  logLimiter lim(10s, 1, 8);
  auto t = logLimiter::clock::now();
  int sup = 0, passed = 0;
  // A party with many addresses: new keys beyond the bound share one window.
  for (int i = 0; i < 1000; i++)
    if (lim.allow("10.0." + std::to_string(i), t, sup)) passed++;
  EXPECT_EQ(passed, 9);
  EXPECT_LE(lim.keys(), 9u);
  // Once their windows are over, the keys are dropped for new ones.
  EXPECT_TRUE(lim.allow("10.1.0.0", t + 10s, sup));
  EXPECT_LE(lim.keys(), 9u);
}

TEST(LogFile, TurnedOverBySizeKeepingThreeGenerations) {
  tempDir d;
  std::string path = d.path + "/service.log";
  logRotation r{1000, 3};
  for (int i = 0; i < 200; i++) ASSERT_TRUE(appendRotatedLog(path, sfmt("line %03d of the log\n", i), r));
  namespace fs = std::filesystem;
  for (const char* gen : {"", ".1", ".2", ".3"}) {
    SCOPED_TRACE(gen);
    ASSERT_TRUE(fs::exists(path + gen));
    EXPECT_LE(fs::file_size(path + gen), 1000u);
  }
  EXPECT_FALSE(fs::exists(path + ".4"));
  // Newest last in the file itself, older generations in order, none lost between them.
  std::vector<std::string> all;
  for (const char* gen : {".3", ".2", ".1", ""})
    for (auto& l : fileLines(path + gen)) all.push_back(l);
  // Four files of 50 lines each at most: the three older generations are full.
  ASSERT_GT(all.size(), 150u);
  EXPECT_EQ(all.back(), "line 199 of the log");
  int first = std::stoi(all.front().substr(5, 3));
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], sfmt("line %03d of the log", first + static_cast<int>(i)));
}

TEST(LogFile, TwoProcessesAppendingToOneFile) {
  // The service and its worker both write agent.log: lines stay whole, the files stay
  // below the limit, and no line is lost or doubled while the file is turned over (the
  // four files hold all of them).
  tempDir d;
  std::string path = d.path + "/agent.log";
  const logRotation r{8192, 3};
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      setLogSink(nullptr);
      if (k == 0) {
        if (!logToFile(path, r).empty()) _exit(3);
      } else {
        // Standard error opened for appending by a parent, as the service starts its worker.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
        adoptStderrLogFile(r);
      }
      for (int i = 0; i < 300; i++) logLine(sfmt("writer %d line %03d", k, i));
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  namespace fs = std::filesystem;
  std::regex whole(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (writer [01] line \d{3})$)");
  std::map<std::string, int> seen;
  for (const char* gen : {"", ".1", ".2", ".3"}) {
    SCOPED_TRACE(gen);
    ASSERT_TRUE(fs::exists(path + gen));
    EXPECT_LE(fs::file_size(path + gen), 8192u);
    for (auto& l : fileLines(path + gen)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, whole)) << l;
      if (!m.empty()) seen[m[1]]++;
    }
  }
  EXPECT_FALSE(fs::exists(path + ".4"));
  EXPECT_EQ(seen.size(), 600u);
  for (auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}
