// norvale-capture.exe and norvale-audio.exe as the host starts them: the display list, and
// the clear error each gives where the machine lacks the capture or the audio interface
// (under wine: no desktop duplication, no loopback capture client).
#include <windows.h>

#include <gtest/gtest.h>

#include "app/process.h"
#include "win_test_util.h"

namespace norvale {
namespace {

using testing::besideMe;
using testing::lineSink;

TEST(WinCapture, ListDisplaysPrintsTheMonitorsPrimaryFirst) {
  std::string out, err;
  ASSERT_TRUE(runCollect({besideMe("norvale-capture.exe"), "--fps", "5", "--list-displays"}, 1 << 16,
                         std::chrono::seconds(20), out, err))
      << err;
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  EXPECT_EQ(out, "[{\"index\":0,\"name\":\"Display 1\",\"width\":" + std::to_string(w) +
                     ",\"height\":" + std::to_string(h) + ",\"primary\":true}]");
}

// Either the capture source or the encoder is missing on this machine: a "fatal" line with
// the failing call and exit code 1. On a machine with both, the program would stream. Where
// duplication itself fails (wine), it is tried 40 times, reported every fifth attempt, and
// the capture goes "blind" after the fifth failure.
TEST(WinCapture, MissingCaptureInterfaceIsAFatalErrorWithExitCode1) {
  lineSink lines;
  spawnOptions o;
  o.stderrTo = lines.logger();
  std::string err;
  auto c = childProcess::start({besideMe("norvale-capture.exe"), "--bogus", "1"}, o, err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->finish(std::chrono::seconds(30)), "exit status 1");
  auto all = lines.all();
  EXPECT_NE(std::find(all.begin(), all.end(), "norvale-capture: unknown argument --bogus"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "norvale-capture: unknown argument 1"), all.end());
  bool fatal = false;
  for (const auto& l : all)
    if (l.rfind("norvale-capture: fatal: ", 0) == 0)
      fatal = l.find("failed: ") != std::string::npos || l.find("no hardware H.264 encoder") != std::string::npos;
  EXPECT_TRUE(fatal) << ::testing::PrintToString(all);
  EXPECT_EQ(std::find(all.begin(), all.end(), "norvale-capture: streaming started"), all.end());

  std::vector<std::string> retries;
  int blind = 0;
  for (const auto& l : all) {
    if (l.rfind("norvale-capture: DDA DuplicateOutput retry ", 0) == 0)
      retries.push_back(l.substr(43, l.find(':', 43) - 43));
    blind += l == "norvale-capture: [capture-state] blind";
  }
  if (!retries.empty()) {
    EXPECT_EQ(retries, (std::vector<std::string>{"0", "5", "10", "15", "20", "25", "30", "35"}));
    EXPECT_EQ(blind, 1);
    EXPECT_NE(
        std::find(all.begin(), all.end(),
                  "norvale-capture: WGC 不可用 (Windows.Graphics.Capture is not available in this build)，回退 DDA"),
        all.end());
  }
}

// This build has no Windows.Graphics.Capture: asked for it alone, the program says so at once.
TEST(WinCapture, GraphicsCaptureAloneIsAFatalError) {
  lineSink lines;
  spawnOptions o;
  o.stderrTo = lines.logger();
  std::string err;
  auto c = childProcess::start({besideMe("norvale-capture.exe"), "--backend", "WGC"}, o, err);
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(c->finish(std::chrono::seconds(30)), "exit status 1");
  auto all = lines.all();
  bool noDevice = false, noWgc = false;
  for (const auto& l : all) {
    noDevice = noDevice || l.rfind("norvale-capture: fatal: D3D11CreateDevice failed: ", 0) == 0;
    noWgc = noWgc || l == "norvale-capture: fatal: Windows.Graphics.Capture is not available in this build; use "
                          "--backend dda";
  }
  EXPECT_TRUE(noWgc || noDevice) << ::testing::PrintToString(all);
}

// Without a usable loopback the device counts as lost: the line names the failing call and
// its HRESULT, activation is retried, and the end of standard input stops the program (while
// it waits to retry) with exit code 0.
TEST(WinAudio, MissingLoopbackIsReportedAndRetriedUntilInputEnds) {
  lineSink lines;
  spawnOptions o;
  o.stderrTo = lines.logger();
  o.pipeStdout = true;
  std::string err;
  auto c = childProcess::start({besideMe("norvale-audio.exe")}, o, err);
  ASSERT_TRUE(c) << err;
  bool lost = lines.waitFor("norvale-audio: audio device lost (", std::chrono::seconds(30));
  bool streaming = false;
  for (const auto& l : lines.all()) streaming = streaming || l.find("streaming started") != std::string::npos;
  if (!lost && streaming) GTEST_SKIP() << "this machine records the render device: nothing to report";
  EXPECT_TRUE(lost) << ::testing::PrintToString(lines.all());
  for (const auto& l : lines.all())
    if (l.find("audio device lost") != std::string::npos) {
      EXPECT_NE(l.find("(0x8"), std::string::npos) << l;
    }
  EXPECT_EQ(c->finish(std::chrono::seconds(10)), "");
}

}  // namespace
}  // namespace norvale
