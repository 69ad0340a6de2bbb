// The announcers with fake desktop reads and a recording outlet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/announcers.h"
#include "fakes.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

// The owner's side: its close signal, curDisplay under its lock, the geometry it tells.
struct owner {
  closeSignal closed;
  std::mutex mu;
  int curDisplay = 0;
  std::shared_ptr<fakeBounds> bounds = std::make_shared<fakeBounds>();
  std::shared_ptr<displayMap> geometry = std::make_shared<displayMap>(bounds);
  outlet out;
  std::shared_ptr<fakePointer> pointer = std::make_shared<fakePointer>();
  std::shared_ptr<fakeClipboard> clipboard = std::make_shared<fakeClipboard>();
  std::shared_ptr<fakeProbe> probe = std::make_shared<fakeProbe>();

  announcerConfig config() {
    announcerConfig c;
    c.clipboardSync = true;
    c.captureCommand = "/opt/norvale/norvale-capture --fps 30";
    c.deliver = [this](const std::string& k, const std::string& t) { return out.deliver(k, t); };
    c.waitClosed = closed.waiter();
    c.clampDisplay = [this](size_t count) {
      std::lock_guard<std::mutex> lk(mu);
      if (curDisplay >= 0 && static_cast<size_t>(curDisplay) >= count) {
        curDisplay = 0;
        geometry->setCaptureDisplay(0);
      }
      return curDisplay;
    };
    c.pointer = pointer;
    c.clipboard = clipboard;
    c.probe = probe;
    return c;
  }
};

const char* twoDisplays =
    "[{\"index\":0,\"name\":\"Display 1\",\"width\":1920,\"height\":1080,\"primary\":true},\n"
    " {\"index\":1,\"name\":\"Display 2\",\"width\":1280,\"height\":1024,\"primary\":false}]\n";
const char* oneDisplay = "[{\"index\":0,\"name\":\"Display 1\",\"width\":1920,\"height\":1080,\"primary\":true}]";

}  // namespace

TEST(CursorMessage, FixedTemplateWithFourDecimals) {
  EXPECT_EQ(cursorMessage(0.5, 0.25, "arrow"), "{\"t\":\"cursor\",\"x\":0.5000,\"y\":0.2500,\"c\":\"arrow\"}");
  EXPECT_EQ(cursorMessage(1.23456, -0.00004, ""), "{\"t\":\"cursor\",\"x\":1.2346,\"y\":-0.0000,\"c\":\"\"}");
}

TEST(CursorLoop, StillPointerSendsOnceMovesAndShapesSendAgain) {
  owner o;
  auto cfg = o.config();
  announcers a(cfg);
  std::thread t([&] { a.cursorLoop(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(o.out.of("cursor"),
            (std::vector<std::string>{"{\"t\":\"cursor\",\"x\":0.5000,\"y\":0.2500,\"c\":\"arrow\"}"}));
  o.pointer->set(0.5003, 0.2497, "arrow");  // under the threshold on both axes
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(o.out.of("cursor").size(), 1u);
  o.pointer->set(0.5003, 0.2497, "ibeam");  // shape alone
  std::this_thread::sleep_for(150ms);
  auto msgs = o.out.of("cursor");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], "{\"t\":\"cursor\",\"x\":0.5003,\"y\":0.2497,\"c\":\"ibeam\"}");
  o.pointer->set(0.5003, 0.2502, "ibeam");  // 0.0005 on one axis
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(o.out.of("cursor").size(), 3u);
  o.closed.raise();
  t.join();
}

TEST(CursorLoop, DoesNotRunWhenThePointerCannotBeRead) {
  owner o;
  o.pointer->ok = false;
  announcers a(o.config());
  auto t0 = std::chrono::steady_clock::now();
  a.cursorLoop();  // returns at once although the owner is open
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_TRUE(o.out.msgs().empty());
}

TEST(CursorLoop, FailedReadingsAreSkippedAndAFailedOutletEndsTheLoop) {
  owner o;
  announcers a(o.config());
  std::thread t([&] { a.cursorLoop(); });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(o.pointer->mu);
    o.pointer->ok = false;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(o.out.of("cursor").size(), 1u);
  o.out.ok = false;
  {
    std::lock_guard<std::mutex> lk(o.pointer->mu);
    o.pointer->ok = true;
    o.pointer->x = 0.9;
  }
  t.join();  // ends without the close signal
  EXPECT_EQ(o.out.of("cursor").size(), 2u);
}

TEST(Clipboard, DeviceTextIsNotSentBack) {
  logCapture logs;
  owner o;
  announcers a(o.config());
  a.applyClipboard("abc");
  EXPECT_EQ(o.clipboard->text, "abc");
  EXPECT_EQ(logs.count("norvale-webrtc-host: [clipboard] client → host (3 bytes)\n"), 1);
  a.pushClipboard();
  EXPECT_TRUE(o.out.msgs().empty());
  EXPECT_EQ(a.lastClipboard(), "abc");
}

TEST(Clipboard, HostTextGoesOutOnceAndEmptyTextNever) {
  logCapture logs;
  owner o;
  announcers a(o.config());
  o.clipboard->text = "";
  a.pushClipboard();
  EXPECT_TRUE(o.out.msgs().empty());
  o.clipboard->text = "x<y> & \"z\"";
  a.pushClipboard();
  a.pushClipboard();
  auto msgs = o.out.of("clipboard");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "{\"s\":\"x\\u003cy\\u003e \\u0026 \\\"z\\\"\",\"t\":\"clipboard\"}");
  EXPECT_EQ(logs.count("norvale-webrtc-host: [clipboard] host → clients (10 bytes)\n"), 1);
  o.clipboard->readOK = false;
  o.clipboard->text = "other";
  a.pushClipboard();
  EXPECT_EQ(o.out.of("clipboard").size(), 1u);
}

TEST(Clipboard, SyncOffIgnoresBothDirections) {
  owner o;
  auto cfg = o.config();
  cfg.clipboardSync = false;
  announcers a(cfg);
  auto t0 = std::chrono::steady_clock::now();
  a.clipboardSync();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  a.applyClipboard("abc");
  EXPECT_EQ(o.clipboard->text, "");
  EXPECT_EQ(o.clipboard->reads, 0);
}

TEST(Clipboard, WatchLooksAtOnceThenEveryInterval) {
  owner o;
  o.clipboard->text = "first";
  announcers a(o.config());
  std::thread t([&] { a.clipboardSync(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(o.out.of("clipboard").size(), 1u);
  {
    std::lock_guard<std::mutex> lk(o.clipboard->mu);
    o.clipboard->text = "second";
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(o.out.of("clipboard").size(), 2u);
  o.closed.raise();
  t.join();
}

TEST(Clipboard, WorkerWordingAndFailures) {
  logCapture logs;
  owner o;
  auto cfg = o.config();
  cfg.worker = true;
  cfg.logPrefix = "norvale-worker: ";
  announcers a(cfg);
  o.clipboard->writeOK = false;
  a.applyClipboard("abc");
  EXPECT_EQ(logs.count("norvale-worker: [clipboard] write failed (no clipboard tool?)\n"), 1);
  o.clipboard->text = "host";
  a.pushClipboard();
  EXPECT_EQ(logs.count("norvale-worker: [clipboard] host → client (4 bytes)\n"), 1);
  o.out.ok = false;  // the frame could not be written: no log line
  o.clipboard->text = "host2";
  a.pushClipboard();
  EXPECT_EQ(logs.count("host → client (5 bytes)"), 0);

  owner d;
  announcers direct(d.config());
  d.clipboard->writeOK = false;
  direct.applyClipboard("abc");
  EXPECT_EQ(logs.count("norvale-webrtc-host: [clipboard] write failed (no clipboard tool available?)\n"), 1);
}

TEST(Displays, ForcedAnnouncementEvenWhenEqual) {
  logCapture logs;
  owner o;
  o.probe->output = twoDisplays;
  announcers a(o.config());
  a.maybeAnnounceDisplays(true);
  a.maybeAnnounceDisplays(false);
  a.maybeAnnounceDisplays(true);
  auto msgs = o.out.of("displays");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(
      msgs[0],
      "{\"current\":0,\"list\":[{\"index\":0,\"name\":\"Display 1\",\"width\":1920,\"height\":1080,\"primary\":true},"
      "{\"index\":1,\"name\":\"Display 2\",\"width\":1280,\"height\":1024,\"primary\":false}],\"t\":\"displays\"}");
  EXPECT_EQ(msgs[1], msgs[0]);
  EXPECT_EQ(logs.count("norvale-webrtc-host: announced 2 display(s)\n"), 2);
  EXPECT_EQ(o.probe->lastProgram, "/opt/norvale/norvale-capture");
  EXPECT_EQ(o.probe->calls, 3);
}

TEST(Displays, ShrinkingListResetsTheCapturedDisplay) {
  logCapture logs;
  owner o;
  o.bounds->mons = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
  o.probe->output = twoDisplays;
  announcers a(o.config());
  a.maybeAnnounceDisplays(true);
  o.curDisplay = 1;
  o.geometry->setCaptureDisplay(1);
  o.probe->output = oneDisplay;
  a.maybeAnnounceDisplays(false);
  EXPECT_EQ(o.curDisplay, 0);
  EXPECT_EQ(o.geometry->captureDisplay(), 0);
  auto msgs = o.out.of("displays");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1], std::string("{\"current\":0,\"list\":") + oneDisplay + ",\"t\":\"displays\"}");
  EXPECT_EQ(logs.count("norvale-webrtc-host: announced 1 display(s) (topology changed)\n"), 1);
  EXPECT_EQ(a.lastDisplays(), oneDisplay);
}

TEST(Displays, ChangedListWithTheCurrentIndexKept) {
  owner o;
  o.curDisplay = 1;
  o.probe->output = twoDisplays;
  announcers a(o.config());
  a.maybeAnnounceDisplays(false);  // differs from the empty start: announced
  auto msgs = o.out.of("displays");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("{\"current\":1,", 0), 0u);
}

TEST(Displays, NoProbeWithTheFfmpegBackend) {
  owner o;
  auto cfg = o.config();
  cfg.captureCommand.reset();
  announcers a(cfg);
  auto t0 = std::chrono::steady_clock::now();
  a.displayWatch();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  a.maybeAnnounceDisplays(true);
  EXPECT_EQ(o.probe->calls, 0);
  EXPECT_TRUE(o.out.msgs().empty());
}

TEST(Displays, EmptyCommandProbesNothing) {
  owner o;
  auto cfg = o.config();
  cfg.captureCommand = "   ";
  announcers a(cfg);
  a.maybeAnnounceDisplays(true);
  EXPECT_EQ(o.probe->calls, 0);
}

TEST(Displays, ProbeAndParseFailuresAreLogged) {
  logCapture logs;
  owner o;
  o.probe->error = "exit status 1";
  announcers a(o.config());
  a.maybeAnnounceDisplays(true);
  EXPECT_EQ(logs.count("norvale-webrtc-host: list-displays failed: exit status 1\n"), 1);
  o.probe->error.clear();
  o.probe->output = "not json";
  a.maybeAnnounceDisplays(true);
  o.probe->output = "{\"a\":1}";
  a.maybeAnnounceDisplays(true);
  EXPECT_EQ(logs.count("norvale-webrtc-host: list-displays parse failed: "), 2);
  EXPECT_TRUE(o.out.msgs().empty());
}

TEST(Displays, WatchForcesFirstThenProbesEveryInterval) {
  owner o;
  o.probe->output = oneDisplay;
  auto cfg = o.config();
  cfg.displaysEvery = 100ms;
  announcers a(cfg);
  std::thread t([&] { a.displayWatch(); });
  std::this_thread::sleep_for(350ms);
  o.closed.raise();
  t.join();
  EXPECT_EQ(o.out.of("displays").size(), 1u);
  EXPECT_GE(o.probe->calls, 3);
}

TEST(CompactJSON, RemovesOnlyInsignificantWhiteSpace) {
  EXPECT_EQ(compactJSON(" [ {\"a b\" : \"x\\\" y\" ,\n\t\"k\":[1, 2]} ] "), "[{\"a b\":\"x\\\" y\",\"k\":[1,2]}]");
  EXPECT_EQ(compactJSON("[\"<&>\"]"), "[\"\\u003c\\u0026\\u003e\"]");
}

TEST(ExecProbe, RunsTheProgramAndCollectsItsOutput) {
  execDisplayProbe p(1 << 20, 2s);
  std::string out, err;
  // echo prints its arguments: the probe passes exactly --list-displays.
  ASSERT_TRUE(p.listDisplays("echo", out, err)) << err;
  EXPECT_EQ(out, "--list-displays\n");
  EXPECT_FALSE(p.listDisplays("/nonexistent/norvale-capture", out, err));
  EXPECT_EQ(err, "exec: \"/nonexistent/norvale-capture\": No such file or directory");
  EXPECT_FALSE(p.listDisplays("false", out, err));
  EXPECT_EQ(err, "exit status 1");
}

namespace {
// A shell script standing in for the capture program.
struct scriptFile {
  explicit scriptFile(const std::string& body) {
    int fd = mkstemp(path);
    std::string text = "#!/bin/sh\n" + body + "\n";
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) path[0] = 0;
      close(fd);
      chmod(path, 0700);
    }
  }
  ~scriptFile() { unlink(path); }
  char path[32] = "/tmp/norvale-probe-XXXXXX";
};
}  // namespace

TEST(ExecProbe, ChildStartsWithDefaultSignalsAndOnlyItsOwnDescriptors) {
  // The host blocks its termination signals in every thread and keeps descriptors open
  // without close-on-exec; neither may reach the probe.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(dup2(fds[0], 77), 77);
  scriptFile report(
      "grep SigBlk /proc/$$/status | tr -d '\\t'\n"
      "[ -e /proc/$$/fd/77 ] && echo 'fd 77 inherited'\n"
      "[ -e /proc/$$/fd/2 ] && echo 'fd 2 open'\n"
      "exit 0");
  execDisplayProbe p(1 << 20, 5s);
  std::string out, err;
  bool ok = p.listDisplays(report.path, out, err);
  close(77);
  close(fds[0]);
  close(fds[1]);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(out, "SigBlk:0000000000000000\nfd 2 open\n");
}

TEST(ExecProbe, CapsOutputAndTime) {
  std::string out, err;
  scriptFile endless("exec yes");
  execDisplayProbe small(100, 2s);
  EXPECT_FALSE(small.listDisplays(endless.path, out, err));
  EXPECT_EQ(err, "output longer than 100 bytes");
  scriptFile silent("exec sleep 30");
  execDisplayProbe slow(1 << 20, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.listDisplays(silent.path, out, err));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(err, "no answer within 300ms");
  scriptFile lingering("echo '[]'; exec sleep 30 >/dev/null");
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.listDisplays(lingering.path, out, err));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
