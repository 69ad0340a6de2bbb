// The broker's media backend against a recording group and a worker manager whose
// "worker" is a pair of pipes the test reads: frames out, worker frames in, the video
// queue and gate, the encoder announcement, and the worker's control commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "broker/broker.h"
#include "broker/broker_media.h"
#include "broker/worker.h"
#include "broker/worker_manager.h"
#include "eventually.h"
#include "log_capture.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

const bool pipeSignalIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

struct recordingGroup : mediaGroup {
  explicit recordingGroup(options o) : mediaGroup(std::move(o)) {}
  void broadcast(peerMedia*, const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu);
    sent.push_back(text);
  }
  void mediaFailed(peerMedia*, const std::string&) override {}
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }
  int count(const std::string& text) {
    int n = 0;
    for (auto& m : messages()) n += m == text;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// A launcher whose worker is two pipes: the test reads what would be the worker's
// standard input and holds the write end of its standard output.
struct pipeLauncher : workerLauncher {
  std::shared_ptr<workerProc> launch(uint32_t, std::string& err) override {
    if (fail) {
      err = "exec: Permission denied";
      return nullptr;
    }
    if (notUpYet > 0) {
      notUpYet--;
      err = "session 3: display :9 is not up";
      return nullptr;
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return nullptr;
    workerIn = in[0];
    // Killing the "worker" ends its output; so does the end of the test.
    auto outW = std::make_shared<std::atomic<int>>(out[1]);
    {
      std::lock_guard<std::mutex> lk(mu);
      outs.push_back(outW);
    }
    auto end = [outW] {
      int fd = outW->exchange(-1);
      if (fd >= 0) ::close(fd);
    };
    return std::make_shared<workerProc>(in[1], out[0], -1, end, [] {});
  }
  void endAll() {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& o : outs) {
      int fd = o->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
  }
  bool mayWorkLater(const std::string& err) const override { return err.ends_with(" is not up"); }
  std::atomic<bool> fail{false};
  std::atomic<int> notUpYet{0};   // launches that fail as a desktop not up yet would
  std::atomic<int> workerIn{-1};  // what the broker wrote
  std::mutex mu;
  std::vector<std::shared_ptr<std::atomic<int>>> outs;  // the write ends of the workers' output
};

std::vector<uint8_t> unit(uint8_t nalHeader, size_t size = 64) {
  std::vector<uint8_t> b = {0, 0, 0, 1, nalHeader};
  b.resize(size, 0x5A);
  return b;
}

// The commands the broker sent to the worker, read until none comes for a while.
std::vector<std::string> ctrlLines(int fd) {
  std::vector<std::string> out;
  frameReader r([fd](uint8_t* b, size_t n, std::string& e) -> long {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) return 0;  // quiet: treat as the end
    long k = ::read(fd, b, n);
    if (k < 0) e = "read";
    return k;
  });
  frameType t;
  std::vector<uint8_t> payload;
  std::string err;
  while (r.readFrame(t, payload, err) == frameReader::result::frame)
    if (t == frameCtrl) out.emplace_back(payload.begin(), payload.end());
  return out;
}

struct brokerFixture {
  brokerFixture() {
    options o;
    o.pace = false;
    group = std::make_unique<recordingGroup>(o);
    launcher = std::make_shared<pipeLauncher>();
    wm = std::make_shared<workerManager>(launcher);
    media = std::make_shared<brokerMedia>(group.get(), wm);
  }
  ~brokerFixture() {
    media->close("test over");
    launcher->endAll();
  }
  logCapture logs;
  std::unique_ptr<recordingGroup> group;
  std::shared_ptr<pipeLauncher> launcher;
  std::shared_ptr<workerManager> wm;
  std::shared_ptr<brokerMedia> media;
};

}  // namespace

// With the pump stalled (not started here), ordinary units fill the queue of 8; the 9th is
// dropped and closes the gate; non-key units are then skipped silently; a key picture
// opens it; after 1.5 s any unit opens it and asks for another repair.
TEST(BrokerVideo, QueueDropsCloseTheGateAndKeyPicturesOrTimeOpenIt) {
  brokerFixture f;
  for (int i = 0; i < 8; i++) f.media->workerSink(frameVideo, unit(0x41));
  EXPECT_EQ(f.media->videoDrops(), 0u);
  EXPECT_FALSE(f.media->gateClosed());
  f.media->workerSink(frameVideo, unit(0x41));
  EXPECT_EQ(f.media->videoDrops(), 1u);
  EXPECT_TRUE(
      f.logs.has("norvale-broker: video pump backpressured; dropped AU #1 (holding video until an IDR repairs the "
                 "reference chain)"));
  EXPECT_TRUE(f.media->gateClosed());
  EXPECT_TRUE(f.logs.has("norvale-broker: [recovery] idr (ltr=false)")) << "the first drop asks for a repair at once";
  for (int i = 0; i < 3; i++) f.media->workerSink(frameVideo, unit(0x41));
  EXPECT_EQ(f.media->videoDrops(), 1u) << "skipped units are not drops";
  EXPECT_EQ(f.logs.count("dropped AU"), 1);

  // An IDR opens the gate; the queue is still full, so after 250 ms it is dropped and
  // closes the gate again.
  f.media->workerSink(frameVideo, unit(0x65));
  EXPECT_TRUE(f.logs.has("norvale-broker: video gate opened by IDR after "));
  EXPECT_TRUE(f.logs.has(", skipped 3 frame(s)"));
  EXPECT_EQ(f.media->videoDrops(), 2u);
  EXPECT_TRUE(f.media->gateClosed());

  // No key picture: the first unit at or after 1.5 s opens the gate by timeout.
  std::this_thread::sleep_for(1600ms);
  f.media->workerSink(frameVideo, unit(0x41));
  EXPECT_TRUE(f.logs.has("norvale-broker: video gate opened by timeout after 1."));
  EXPECT_EQ(f.logs.count("video gate opened by"), 2);
}

TEST(BrokerVideo, PumpWritesQueuedUnitsToTheTrack) {
  brokerFixture f;
  f.media->startPump();
  auto sentReaches = [&](int64_t n) {
    for (int i = 0; i < 500 && f.media->videoBytesSent() < n; i++) std::this_thread::sleep_for(10ms);
    return f.media->videoBytesSent() == n;
  };
  // One unit at a time, each written before the next comes: nothing waits in the queue.
  for (int i = 0; i < 20; i++) {
    f.media->workerSink(frameVideo, unit(i == 0 ? 0x65 : 0x41, 3000));
    ASSERT_TRUE(sentReaches((i + 1) * 3000)) << "unit " << i;
  }
  EXPECT_EQ(f.media->videoDrops(), 0u);
  EXPECT_FALSE(f.media->gateClosed());
}

// Worker frames that become device messages, and the commands that go to the worker.
TEST(BrokerMedia, WorkerFramesAndBackendOperations) {
  brokerFixture f;
  f.wm->start(f.media.get(), [m = f.media](frameType t, std::vector<uint8_t> p) { m->workerSink(t, std::move(p)); });
  ASSERT_TRUE(eventually([&] { return f.logs.has("norvale-broker: worker launched"); }));
  auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };

  // The first encoder frame announces the ceiling; a second one only after a quality
  // request with a bitrate.
  f.media->workerSink(frameEncoder, {});
  f.media->workerSink(frameEncoder, {});
  EXPECT_EQ(f.group->count("{\"bitrate\":16000000,\"t\":\"encoder\"}"), 1);
  f.media->applyQuality({0, -1, 8000000});
  f.media->workerSink(frameEncoder, {});
  f.media->workerSink(frameEncoder, {});
  EXPECT_EQ(f.group->count("{\"bitrate\":8000000,\"t\":\"encoder\"}"), 1);
  EXPECT_EQ(f.media->bitrateCeiling(), 8000000);

  f.media->workerSink(frameCursor, text("{\"t\":\"cursor\"}"));
  f.media->workerSink(frameCaptureBlind, {1});
  f.media->workerSink(frameCaptureBlind, {});
  f.media->workerSink(frameReady, {});
  f.media->workerSink(static_cast<frameType>(12), {});
  auto msgs = f.group->messages();
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("{\"t\":\"cursor\"}"));
  EXPECT_TRUE(has("{\"on\":true,\"reason\":\"secure_desktop\",\"t\":\"switching\"}"));
  EXPECT_TRUE(has("{\"on\":false,\"reason\":\"secure_desktop\",\"t\":\"switching\"}"));
  EXPECT_TRUE(has("{\"on\":false,\"t\":\"switching\"}"));
  EXPECT_TRUE(f.logs.has("norvale-broker: worker READY"));
  EXPECT_TRUE(f.logs.has("norvale-broker: ignoring worker frame type 12"));

  f.media->applyQuality({500, 1280, 0});
  f.media->applyDisplay(1);
  f.media->setBitrate(100, "test");
  f.media->setBitrate(999999999, "test");
  f.media->ltrAck(7);
  f.media->requestIDR(true);
  auto lines = ctrlLines(f.launcher->workerIn);
  std::vector<std::string> want = {"bitrate 8000000",  "idr",       "fps 120",
                                   "maxwidth 1280",    "display 1", "bitrate 1000000",
                                   "bitrate 60000000", "ltr-ack 7", "idr"};
  EXPECT_EQ(lines, want);
}

// A worker that replaces another starts from its command line: it gets what the devices
// chose. A worker that cannot be started is told to the devices, and so is one that waits
// for its desktop.
TEST(BrokerMedia, NewWorkersAndWorkersThatCannotStart) {
  {
    brokerFixture f;
    f.media->start();
    ASSERT_TRUE(eventually([&] { return f.logs.has("norvale-broker: worker launched"); }));
    f.media->applyQuality({24, 1280, 4000000});
    f.media->applyDisplay(1);
    (void)ctrlLines(f.launcher->workerIn);
    f.wm->relaunch();
    ASSERT_TRUE(eventually([&] { return f.logs.count("norvale-broker: worker launched") == 2; }));
    std::vector<std::string> want = {"fps 24", "maxwidth 1280", "bitrate 4000000", "display 1"};
    EXPECT_EQ(ctrlLines(f.launcher->workerIn), want);
  }
  {
    brokerFixture f;
    f.launcher->fail = true;
    f.media->start();
    EXPECT_TRUE(eventually(
        [&] { return f.group->count("{\"on\":true,\"reason\":\"worker_failed\",\"t\":\"switching\"}") == 1; }));
    EXPECT_TRUE(f.logs.has("norvale-broker: worker start failed: exec: Permission denied"));
  }
  {
    // Two launches find the desktop not up: the devices hear once that it is switching,
    // and that it is over when the worker is ready.
    const std::string on = "{\"on\":true,\"t\":\"switching\"}";
    brokerFixture f;
    f.launcher->notUpYet = 2;
    f.media->start();
    ASSERT_TRUE(eventually([&] { return f.logs.has("norvale-broker: worker launched"); }, 10s));
    EXPECT_TRUE(f.logs.has("display :9 is not up; trying again in 2s"));
    EXPECT_EQ(f.group->count(on), 1);
    f.media->workerSink(frameReady, {});
    EXPECT_EQ(f.group->messages().back(), "{\"on\":false,\"t\":\"switching\"}");
  }
}

TEST(BrokerOptions, WorkerArgumentsAndNormalisation) {
  options o;
  o.captureCmd = "norvale-capture --fps 60";
  o.ccFlag = "bbr";
  logCapture logs;
  options n = normalizeCC(o);
  EXPECT_EQ(n.cc, ccMode::off);
  EXPECT_TRUE(logs.has("norvale-broker: unknown --cc \"bbr\", using \"off\""));
  o.ccFlag = "gcc";
  n = normalizeCC(o);
  EXPECT_EQ(n.cc, ccMode::gcc);
  EXPECT_FALSE(n.announceEncoder);
  std::vector<std::string> want = {"--capture",
                                   "exec",
                                   "--fps",
                                   "30",
                                   "--bitrate",
                                   "16M",
                                   "--max-width",
                                   "1920",
                                   "--ffmpeg",
                                   "ffmpeg",
                                   "--inject=true",
                                   "--clipboard=true",
                                   "--log-input=false",
                                   "--announce-encoder=false",
                                   "--pace-max",
                                   "48M",
                                   "--ltr=true",
                                   "--capture-cmd",
                                   "norvale-capture --fps 60"};
  n.capture = "exec";
  EXPECT_EQ(workerArgsFromOpts(n), want);
  n.cc = ccMode::off;
  n.announceEncoder = true;
  want[13] = "--announce-encoder=true";
  EXPECT_EQ(workerArgsFromOpts(n), want);

  options p = parseBrokerOptions({"--fps", "15", "--nonsense", "--bitrate", "2M"});
  EXPECT_EQ(p.fps, 15) << "what parsed before the error stays";
  EXPECT_EQ(p.bitrate, "16M");
}

TEST(WorkerCommands, ArgumentChecks) {
  struct row {
    const char* line;
    workerCtrl::kind k;
    int64_t value;
    const char* argument;
  };
  const row rows[] = {
      {"", workerCtrl::none, 0, ""},
      {"   ", workerCtrl::none, 0, ""},
      {"idr", workerCtrl::idr, 0, ""},
      {"IDR", workerCtrl::unknown, 0, ""},
      {"ltr-refresh extra words", workerCtrl::ltrRefresh, 0, ""},
      {"fps 0", workerCtrl::fps, 1, ""},
      {"fps 500", workerCtrl::fps, 120, ""},
      {"fps -3", workerCtrl::fps, 1, ""},
      {"fps x", workerCtrl::none, 0, ""},
      {"fps", workerCtrl::none, 0, ""},
      {"fps 99999999999999999999", workerCtrl::none, 0, ""},
      {"maxwidth -1", workerCtrl::none, 0, ""},
      {"maxwidth 0", workerCtrl::maxWidth, 0, ""},
      {"display -2", workerCtrl::none, 0, ""},
      {"display 1", workerCtrl::display, 1, ""},
      {"ltr-ack 4294967296", workerCtrl::none, 0, ""},
      {"ltr-ack 4294967295", workerCtrl::ltrAck, 0, "4294967295"},
      {"ltr-ack -1", workerCtrl::none, 0, ""},
      {"bitrate 5000000", workerCtrl::bitrate, 5000000, "5000000"},
      {"bitrate 5M", workerCtrl::none, 0, ""},
      {"bitrate -7", workerCtrl::bitrate, -7, "-7"},
      {"nonsense 1", workerCtrl::unknown, 0, ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.line);
    workerCtrl c = parseWorkerCtrl(r.line);
    EXPECT_EQ(c.k, r.k);
    if (r.k == workerCtrl::fps || r.k == workerCtrl::maxWidth || r.k == workerCtrl::display ||
        r.k == workerCtrl::bitrate) {
      EXPECT_EQ(c.value, r.value);
    }
    EXPECT_EQ(c.argument, r.argument);
  }
}
