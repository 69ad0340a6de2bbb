#include <gtest/gtest.h>

#include "control.h"
#include "options.h"

using namespace norvale::capture;

namespace {

struct ArgCase {
  std::vector<std::string> args;
  std::function<void(const CaptureOptions&)> expect;
  std::vector<std::string> unknown;
};

TEST(Options, Table) {
  const std::vector<ArgCase> cases = {
      {{},
       [](auto& o) {
         EXPECT_EQ(o.backend, "auto");
         EXPECT_EQ(o.fps, 30u);
         EXPECT_EQ(o.bitrate, 16000000u);
         EXPECT_EQ(o.rateControl, "vbr");
         EXPECT_EQ(o.maxWidth, 1920u);
         EXPECT_EQ(o.display, 0u);
         EXPECT_EQ(o.peakMax, 0u);
         EXPECT_EQ(o.vbvMs, 1000u);
         EXPECT_FALSE(o.cursor);
         EXPECT_TRUE(o.idleSkip);
         EXPECT_TRUE(o.ltr);
         EXPECT_EQ(o.threads, 0u);
       },
       {}},
      {{"--threads", "2"}, [](auto& o) { EXPECT_EQ(o.threads, 2u); }, {}},
      {{"--threads", "two"}, [](auto& o) { EXPECT_EQ(o.threads, 0u); }, {}},
      {{"--fps", "0"}, [](auto& o) { EXPECT_EQ(o.fps, 1u); }, {}},
      {{"--fps", "1000"}, [](auto& o) { EXPECT_EQ(o.fps, 240u); }, {}},
      {{"--fps", "-5"}, [](auto& o) { EXPECT_EQ(o.fps, 30u); }, {}},
      {{"--fps", "60fps"}, [](auto& o) { EXPECT_EQ(o.fps, 30u); }, {}},
      {{"--fps", "+"}, [](auto& o) { EXPECT_EQ(o.fps, 30u); }, {}},
      {{"--fps", "+25"}, [](auto& o) { EXPECT_EQ(o.fps, 25u); }, {}},
      {{"--fps"}, [](auto& o) { EXPECT_EQ(o.fps, 30u); }, {}},
      {{"--fps", "20", "--fps", "x"}, [](auto& o) { EXPECT_EQ(o.fps, 20u); }, {}},
      {{"--display", "4294967295"}, [](auto& o) { EXPECT_EQ(o.display, 4294967295u); }, {}},
      {{"--display", "4294967296"}, [](auto& o) { EXPECT_EQ(o.display, 0u); }, {}},
      {{"--bitrate", "2.5M"}, [](auto& o) { EXPECT_EQ(o.bitrate, 2500000u); }, {}},
      {{"--bitrate", "16m"}, [](auto& o) { EXPECT_EQ(o.bitrate, 16000000u); }, {}},
      {{"--bitrate", "8000k"}, [](auto& o) { EXPECT_EQ(o.bitrate, 8000000u); }, {}},
      {{"--bitrate", " 12000000 "}, [](auto& o) { EXPECT_EQ(o.bitrate, 12000000u); }, {}},
      {{"--bitrate", "5000000000"}, [](auto& o) { EXPECT_EQ(o.bitrate, 16000000u); }, {}},
      {{"--bitrate", "9000000k"}, [](auto& o) { EXPECT_EQ(o.bitrate, 4294967295u); }, {}},
      {{"--bitrate", "M"}, [](auto& o) { EXPECT_EQ(o.bitrate, 16000000u); }, {}},
      {{"--bitrate", ""}, [](auto& o) { EXPECT_EQ(o.bitrate, 16000000u); }, {}},
      {{"--peak-max", "43.2M", "--vbv-ms", "0"},
       [](auto& o) {
         EXPECT_EQ(o.peakMax, 43200000u);
         EXPECT_EQ(o.vbvMs, 0u);
       },
       {}},
      {{"--ltr", "FALSE"}, [](auto& o) { EXPECT_TRUE(o.ltr); }, {}},
      {{"--ltr", "false"}, [](auto& o) { EXPECT_FALSE(o.ltr); }, {}},
      {{"--ltr", "0"}, [](auto& o) { EXPECT_FALSE(o.ltr); }, {}},
      {{"--frame-skip", "true"}, [](auto& o) { EXPECT_TRUE(o.frameSkip); }, {}},
      {{"--fps", "10"}, [](auto& o) { EXPECT_FALSE(o.frameSkip); }, {}},
      {{"--cursor", ""}, [](auto& o) { EXPECT_TRUE(o.cursor); }, {}},
      {{"--idle-skip", "no"}, [](auto& o) { EXPECT_TRUE(o.idleSkip); }, {}},
      {{"--backend", "WGC"}, [](auto& o) { EXPECT_EQ(o.backend, "wgc"); }, {}},
      {{"--rc", "VBR"}, [](auto& o) { EXPECT_EQ(o.rateControl, "VBR"); }, {}},
      {{"--audio-device", "abc", "--fps", "10"}, [](auto& o) { EXPECT_EQ(o.fps, 10u); }, {"--audio-device", "abc"}},
      {{"--FPS", "10"}, [](auto& o) { EXPECT_EQ(o.fps, 30u); }, {"--FPS", "10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parseArguments(c.args);
    EXPECT_FALSE(parsed.listDisplays);
    c.expect(parsed.options);
    EXPECT_EQ(parsed.unknown, c.unknown);
  }
}

TEST(Options, ListDisplaysWinsOverEverything) {
  auto parsed = parseArguments({"--bogus", "--fps", "7", "--list-displays"});
  EXPECT_TRUE(parsed.listDisplays);
  EXPECT_TRUE(parsed.unknown.empty());
}

TEST(Commands, Table) {
  struct Case {
    std::string line;
    std::uint32_t bitrate;
    bool idr, refresh;
    std::vector<std::uint32_t> acks;
    std::string diag;
  };
  const std::vector<Case> cases = {
      {"", 0, false, false, {}, ""},
      {"   \r\n", 0, false, false, {}, ""},
      {"idr\n", 0, true, false, {}, ""},
      {"  idr \r\n", 0, true, false, {}, ""},
      {"IDR", 0, false, false, {}, "norvale-capture: unknown command IDR\n"},
      {"idr 5", 0, false, false, {}, "norvale-capture: unknown command idr 5\n"},
      {"ltr-refresh", 0, false, true, {}, ""},
      {"ltr-ack 42", 0, false, false, {42}, ""},
      {"ltr-ack   +7  ", 0, false, false, {7}, ""},
      {"ltr-ack abc", 0, false, false, {}, ""},
      {"ltr-ack -3", 0, false, false, {}, ""},
      {"bitrate 8M\r\n", 8000000, false, false, {}, ""},
      {"bitrate 2500k", 2500000, false, false, {}, ""},
      {"bitrate x", 0, false, false, {}, ""},
      {"bitrate", 0, false, false, {}, "norvale-capture: unknown command bitrate\n"},
      {"fps 60", 0, false, false, {}, "norvale-capture: unknown command fps 60\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ControlState s;
    EXPECT_EQ(applyCommand(c.line, s), c.diag);
    EXPECT_EQ(s.pendingBitrate.load(), c.bitrate);
    EXPECT_EQ(s.idrRequested.load(), c.idr);
    EXPECT_EQ(s.ltrRefreshRequested.load(), c.refresh);
    std::vector<std::uint32_t> acks;
    s.takeAcks(acks);
    EXPECT_EQ(acks, c.acks);
  }
}

TEST(Commands, BitrateZeroCancelsPendingRequest) {
  ControlState s;
  applyCommand("bitrate 8M", s);
  applyCommand("bitrate 0", s);
  EXPECT_EQ(s.pendingBitrate.load(), 0u);
}

TEST(Commands, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("idr\n"));
  EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xFF idr"));
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
