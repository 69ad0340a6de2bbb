// The capture child control and the audio child runs, with real child processes (the test
// capture program, a shell) and no peer group.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/log.h"
#include "app/process.h"
#include "media/audio_frames.h"
#include "media/capture_control.h"
#include "eventually.h"

using namespace norvale;
using norvale::testing::eventually;
using namespace std::chrono_literals;

namespace {

bool gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Collects log lines and lets a test act on one from inside the logging call, that is at
// the exact point of the run where the line is written.
struct logTap {
  logTap() {
    setLogSink([this](const std::string& l) {
      std::function<void(const std::string&)> on;
      {
        std::lock_guard<std::mutex> lk(mu);
        lines.push_back(l);
        on = onLine;
      }
      if (on) on(l);
    });
  }
  ~logTap() { setLogSink(nullptr); }
  int count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> matching(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> onLine;
};

options execOptions(const std::string& cmd) {
  options o;
  o.capture = "exec";
  o.captureCmd = cmd;
  return o;
}

}  // namespace

// A settings change or a stop that lands while a child is being launched (after the run
// read its settings, before the child is recorded) must not be lost.
TEST(CaptureControl, ChangeOrStopDuringLaunchIsNotLost) {
  for (bool stopCase : {false, true}) {
    SCOPED_TRACE(stopCase ? "stop" : "display change");
    logTap tap;
    closeSignal closed;
    std::atomic<int> units{0};
    captureHooks h;
    h.onAU = [&](const bytes&, int) -> std::string {
      units++;
      return closed.raised() ? "session closed" : "";
    };
    // For the stop, a child that writes nothing: only a kill ends its run.
    captureControl cc(execOptions(stopCase ? "sh -c \"exec sleep 60\"" : TEST_CAPTURE_EXE), captureSettings{}, h,
                      closed);
    std::atomic<bool> acted{false};
    tap.onLine = [&](const std::string& l) {
      if (l.find("starting capture: ") == std::string::npos || acted.exchange(true)) return;
      if (stopCase) {
        closed.raise();
        cc.stop();
      } else {
        cc.change([](captureSettings& s) {
          s.display = 1;
          return true;
        });
      }
    };
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      cc.loop();
      ended = true;
    });
    if (stopCase) {
      // The child started after the stop is killed at once and the loop ends.
      EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the child launched during the stop outlived it";
      loop.join();
      EXPECT_EQ(tap.count("starting capture: "), 1);
    } else {
      // The child launched with the old display is replaced by one on display 1.
      EXPECT_TRUE(eventually([&] { return tap.count("--display 1") > 0; }))
          << "the change was lost: the child launched meanwhile kept display 0";
      EXPECT_EQ(cc.settings().display, 1);
      closed.raise();
      cc.stop();
      loop.join();
      auto starts = tap.matching("starting capture: ");
      ASSERT_GE(starts.size(), 2u);
      EXPECT_NE(starts[0].find("--display 0"), std::string::npos);
      EXPECT_EQ(tap.count("[diag] capture ended"), 0) << "a settings change relaunches without a diag line";
    }
  }
}

// The worker never gives up: 600 ms doubling to 5 s, here scaled down to 10 ms and 80 ms.
TEST(CaptureControl, WorkerRelaunchDelaysGrowAndCap) {
  logTap tap;
  closeSignal closed;
  captureHooks h;
  h.logPrefix = "norvale-worker: ";
  h.worker = true;
  h.firstDelay = 10ms;
  h.maxDelay = 80ms;
  h.onAU = [](const bytes&, int) { return std::string(); };
  captureControl cc(execOptions("/nonexistent/norvale-capture"), captureSettings{}, h, closed);
  std::thread loop([&] { cc.loop(); });
  ASSERT_TRUE(eventually([&] { return tap.count("relaunching in ") >= 6; }));
  closed.raise();
  loop.join();
  auto lines = tap.matching("relaunching in ");
  const char* want[] = {"in 10ms (consecutive fail #1)", "in 20ms (consecutive fail #2)",
                        "in 40ms (consecutive fail #3)", "in 80ms (consecutive fail #4)",
                        "in 80ms (consecutive fail #5)", "in 80ms (consecutive fail #6)"};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("norvale-worker: capture ended after "), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("(capture process start failed (binary installed?): "), std::string::npos) << lines[i];
  }
}

TEST(CaptureControl, CommandsOnlyReachAnExecChild) {
  closeSignal closed;
  captureHooks h;
  h.onAU = [&](const bytes&, int) { return closed.raised() ? std::string("session closed") : std::string(); };
  {
    options o = execOptions(TEST_CAPTURE_EXE);
    o.capture = "ffmpeg";
    o.ffmpegPath = TEST_CAPTURE_EXE;
    captureControl cc(o, captureSettings{}, h, closed);
    EXPECT_FALSE(cc.writeCommand("idr")) << "nothing to write to before a launch";
  }
  captureControl cc(execOptions(TEST_CAPTURE_EXE), captureSettings{}, h, closed);
  EXPECT_FALSE(cc.writeCommand("idr"));
  std::thread loop([&] { cc.loop(); });
  ASSERT_TRUE(eventually([&] { return cc.acceptsCommands(); }));
  EXPECT_TRUE(cc.writeCommand("idr"));
  closed.raise();
  cc.stop();
  loop.join();
}

// Every end of an audio run takes its child with it: a clean end, an invalid frame, and a
// child that ignores the end of its standard input.
TEST(AudioRun, TheChildNeverOutlivesItsRun) {
  struct row {
    const char* name;
    std::string cmd;
    std::string err;
  };
  const row rows[] = {
      {"invalid length", std::string(TEST_CAPTURE_EXE) + " --audio-mode bad", "invalid audio packet length 0"},
      {"ignores its input", "sh -c \"printf '\\000\\000'; exec sleep 30\"", "invalid audio packet length 0"},
      {"clean end", "sh -c \"printf '\\000\\001\\377'\"", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    logTap tap;
    int pid = -1;
    int packets = 0;
    std::shared_ptr<childProcess> held;  // as an owner keeps it for its close
    audioRunHooks h;
    h.logPrefix = "norvale-worker: ";
    h.onPacket = [&](const uint8_t*, size_t) {
      packets++;
      return std::string();
    };
    h.closed = [] { return false; };
    h.record = [&](std::shared_ptr<childProcess> c) {
      pid = c->pid();
      held = std::move(c);
    };
    h.exitGrace = 200ms;
    EXPECT_EQ(runAudio(r.cmd, h), r.err);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << "the audio child outlived its run";
  }
}

TEST(AudioRun, WriteErrorEndsTheRun) {
  audioRunHooks h;
  h.onPacket = [](const uint8_t*, size_t) { return std::string("write |1: broken pipe"); };
  h.closed = [] { return false; };
  EXPECT_EQ(runAudio(std::string(TEST_CAPTURE_EXE) + " --audio-mode frames", h), "write |1: broken pipe");
  EXPECT_EQ(runAudio("  ", h), "empty --audio-cmd");
}

// A display list that no longer holds the captured display moves the next launch to
// display 0 without touching the running child.
TEST(CaptureControl, DisplayBeyondTheListBecomesZero) {
  closeSignal closed;
  captureSettings start;
  start.display = 2;
  captureControl cc(execOptions(TEST_CAPTURE_EXE), start, captureHooks{}, closed);
  std::vector<int> resets;
  auto reset = [&](int d) { resets.push_back(d); };
  EXPECT_EQ(cc.clampDisplay(3, reset), 2);
  EXPECT_TRUE(resets.empty());
  EXPECT_EQ(cc.clampDisplay(2, reset), 0);
  EXPECT_EQ(resets, std::vector<int>{0});
  EXPECT_EQ(cc.settings().display, 0);
}
