// The direct media backend with real child processes (the test capture program) behind
// a peer group of fake peer connections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../fakes.h"
#include "media/media_direct.h"
#include "eventually.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct countingSink : rtpSink {
  std::atomic<int> packets{0};
  void pushRTP(const uint8_t*, size_t, uint8_t) override { packets++; }
};

// A group whose backend is the real direct backend.
struct directFixture {
  explicit directFixture(options o) {
    logPath = std::string(::testing::TempDir()) + "capture-" + std::to_string(getpid()) + "-" +
              std::to_string(counter++) + ".log";
    std::remove(logPath.c_str());
    setenv("TEST_CAPTURE_LOG", logPath.c_str(), 1);
    o.turnPort = 0;
    group = std::make_unique<peerGroup>("norvale-webrtc-host", o, newMacMedia,
                                        [this](const pcConfig&, std::string&) -> std::shared_ptr<peerConnection> {
                                          auto pc = std::make_shared<fakePC>();
                                          pcs.push_back(pc);
                                          return pc;
                                        });
  }
  ~directFixture() {
    group->close("host shutdown");
    // Every task of a closed backend ends on its own: the last reference goes with it.
    EXPECT_TRUE(eventually([&] {
      for (auto& w : medias)
        if (!w.expired()) return false;
      return true;
    })) << "a backend task outlived its backend's close";
  }
  std::shared_ptr<fakePC> connect(const std::string& dev, bool ltr = false) {
    std::string body =
        "{\"sdp\":" + testOfferJSON() + ",\"device\":\"" + dev + "\"" + (ltr ? ",\"features\":[\"ltr\"]" : "") + "}";
    auto r = group->handleOffer({"POST", body, false, "10.0.0.1:1"});
    EXPECT_EQ(r.status, 200);
    auto pc = pcs.back();
    medias.push_back(group->currentMedia());
    if (!sink) {
      sink = std::make_shared<countingSink>();
      group->currentMedia()->videoTrack()->bind(999, sink, 102);
    }
    pc->state(pcState::connected);
    pc->open("control");
    return pc;
  }
  std::string capLog() { return readFile(logPath); }
  int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) n++;
    return n;
  }

  static inline int counter = 0;
  logCapture logs;
  std::string logPath;
  std::vector<std::shared_ptr<fakePC>> pcs;
  std::shared_ptr<countingSink> sink;
  std::vector<std::weak_ptr<peerMedia>> medias;
  std::unique_ptr<peerGroup> group;
};

options execOptions(const std::string& extra = "") {
  options o;
  o.capture = "exec";
  o.captureCmd = std::string(TEST_CAPTURE_EXE) + extra;
  return o;
}

}  // namespace

TEST(DirectMedia, LaunchWritesVideoAndTakesCommands) {
  directFixture f(execOptions());
  auto a = f.connect("a");
  ASSERT_TRUE(eventually([&] { return f.sink->packets > 10; }));
  EXPECT_TRUE(f.logs.has(std::string("starting capture: ") + TEST_CAPTURE_EXE +
                         " --fps 30 --max-width 1920 --display 0 --bitrate 16M --peak-max 43200000"));
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: [capture] test-capture: started"));
  auto sent = [&] { return a->ch("control")->sent(); };
  ASSERT_TRUE(eventually([&] {
    auto s = sent();
    return std::count(s.begin(), s.end(), R"({"os":"linux","t":"hostinfo","version":"1.0.82"})") == 1 &&
           std::count(s.begin(), s.end(), R"({"bitrate":16000000,"t":"encoder"})") == 1;
  }));

  auto m = f.group->currentMedia();
  m->setBitrate(100000, "test");
  m->setBitrate(80000000, "test");
  a->message("control", R"({"t":"quality","bitrate":8000000})");  // bitrate only: no relaunch
  ASSERT_TRUE(eventually([&] { return f.capLog().find("cmd: bitrate 8000000") != std::string::npos; }));
  std::string log = f.capLog();
  EXPECT_NE(log.find("cmd: bitrate 250000"), std::string::npos);
  EXPECT_NE(log.find("cmd: bitrate 60000000"), std::string::npos);
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: bitrate → 8000000 bps (quality preset)"));
  EXPECT_EQ(f.count(log, "args: "), 1);
  EXPECT_EQ(m->bitrateCeiling(), 8000000);

  // A PLI without LTR asks for a key unit; a second within a second is swallowed.
  a->cb.onPictureLoss();
  a->cb.onPictureLoss();
  ASSERT_TRUE(eventually([&] { return f.capLog().find("cmd: idr") != std::string::npos; }));
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: [recovery] idr (ltr=false)"));
  EXPECT_EQ(f.count(f.capLog(), "cmd: idr"), 1);

  // fps and bitrate together: relaunch at once, no bitrate command, no diag line.
  a->message("control", R"({"t":"quality","fps":15,"bitrate":6000000})");
  ASSERT_TRUE(eventually([&] { return f.count(f.capLog(), "args: ") == 2; }));
  EXPECT_NE(f.capLog().find("--fps 15 --max-width 1920 --display 0 --bitrate 6000000"), std::string::npos)
      << f.capLog();
  EXPECT_EQ(f.capLog().find("cmd: bitrate 6000000\n"), std::string::npos);
  EXPECT_TRUE(f.logs.has("quality change → fps=15 maxWidth=1920 bitrate=6000000 (relaunch capture)"));
  EXPECT_FALSE(f.logs.has("[diag]"));
  a->message("control", R"({"t":"display","id":0})");  // the current display: nothing
  a->message("control", R"({"t":"display","id":2})");
  ASSERT_TRUE(eventually([&] { return f.count(f.capLog(), "args: ") == 3; }));
  EXPECT_NE(f.capLog().find("--display 2"), std::string::npos);
  EXPECT_TRUE(f.logs.has("display change → 2 (relaunch capture)"));
}

TEST(DirectMedia, CongestionControlStepsThePictureBelowTheDevicesChoice) {
  // Under host-side congestion control a slow path caps the width and frame rate; the
  // capture relaunches at the encoder's current rate, and never above what the devices chose.
  options o = execOptions();
  o.cc = ccMode::gcc;
  directFixture f(o);
  auto a = f.connect("a");
  ASSERT_TRUE(eventually([&] { return f.count(f.capLog(), "args: ") == 1; }));
  auto m = f.group->currentMedia();
  m->setBitrate(1200000, "test");
  struct step {
    const char* name;
    int width, fps;  // the cap, or a device's quality request when quality is set
    bool quality;
    const char* args;  // expected in the relaunch's command line; "" for no relaunch
  };
  const step steps[] = {
      {"a slow path: 1280 px, started at the encoder's rate", 1280, 30, false,
       "--fps 30 --max-width 1280 --display 0 --bitrate 1200000"},
      {"the same cap again: nothing", 1280, 30, false, ""},
      {"a device chooses 800 px at 15: below the cap", 800, 15, true, "--fps 15 --max-width 800"},
      {"a lower cap than the choice", 640, 15, false, "--fps 15 --max-width 640"},
      {"the cap lifted: the device's choice", 0, 0, false, "--fps 15 --max-width 800"},
  };
  int launches = 1;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.quality)
      a->message("control", sfmt(R"({"t":"quality","fps":%d,"maxWidth":%d})", st.fps, st.width));
    else
      m->limitCapture(st.width, st.fps);
    if (*st.args) {
      launches++;
      ASSERT_TRUE(eventually([&] { return f.count(f.capLog(), "args: ") == launches; })) << f.capLog();
      std::string log = f.capLog();
      std::string last = log.substr(log.rfind("args: "));
      EXPECT_NE(last.find(st.args), std::string::npos) << last;
    }
  }
  EXPECT_TRUE(f.logs.has("capture follows the path → fps=30 maxWidth=1280 (relaunch capture at 1200000 bps)"));
  EXPECT_EQ(f.count(f.capLog(), "args: "), launches);
  EXPECT_EQ(m->bitrateCeiling(), 16000000);
}

TEST(DirectMedia, LtrRecoveryAndAcknowledgement) {
  directFixture f(execOptions());
  auto a = f.connect("a", true);
  auto b = f.connect("b", true);
  ASSERT_TRUE(eventually([&] { return f.sink->packets > 10; }));
  ASSERT_TRUE(eventually([&] {
    for (auto& m : a->ch("control")->sent())
      if (m.rfind("{\"t\":\"ltr\",\"ts\":", 0) == 0) return true;
    return false;
  })) << a->ch("control")->sent().size()
      << " " << f.group->ltrOn.load() << " " << f.capLog();
  std::this_thread::sleep_for(1100ms);  // past the keyframe the second device's connect forced
  a->cb.onPictureLoss();
  ASSERT_TRUE(eventually([&] { return f.capLog().find("cmd: ltr-refresh") != std::string::npos; }));
  EXPECT_TRUE(f.logs.has("[recovery] ltr-refresh (ltr=true)"));
  ASSERT_TRUE(eventually([&] {
    for (auto& m : b->ch("control")->sent())
      if (m.rfind("{\"t\":\"ltrrefresh\"", 0) == 0) return true;
    return false;
  }));
  a->message("control", R"({"t":"ltrack","id":1000})");
  b->message("control", R"({"t":"ltrack","id":1000})");
  ASSERT_TRUE(eventually([&] { return f.capLog().find("cmd: ltr-ack 1000") != std::string::npos; }));
}

TEST(DirectMedia, GivesUpAfterTwentyOneShortRuns) {
  directFixture f(execOptions(" --exit-after-ms 0"));
  auto a = f.connect("a");
  ASSERT_TRUE(eventually([&] { return f.logs.has("[teardown] capture pipeline failed"); }, 30000ms));
  EXPECT_EQ(f.logs.count("starting capture: "), 21);
  EXPECT_TRUE(f.logs.has("[diag] capture ended after "));
  EXPECT_TRUE(f.logs.has("(capture process exited (status 0)); relaunching 20/20 (likely a desktop switch)"));
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: [teardown] capture pipeline failed 21× in a row (last run "));
  EXPECT_TRUE(f.logs.has("[a] [teardown] connection closed: capture failed: capture process exited (status 0)") ||
              f.logs.has("[teardown] connection closed: capture failed: capture process exited (status 0)"));
  EXPECT_EQ(f.group->peerCount(), 0u);
}

TEST(DirectMedia, MissingCaptureProgramAndAudioFailures) {
  options o = execOptions();
  o.captureCmd = "/nonexistent/capture";
  o.audioCmd = std::string(TEST_CAPTURE_EXE) + " --audio-mode bad";
  directFixture f(o);
  auto a = f.connect("a");
  ASSERT_TRUE(eventually([&] { return f.logs.has("capture process start failed (binary installed?): "); }));
  ASSERT_TRUE(eventually(
      [&] { return f.logs.has("norvale-webrtc-host: audio pipeline ended: invalid audio packet length 0"); }));
}

TEST(DirectMedia, AudioFramesReachTheTrackAndCaptureAudioWins) {
  struct countingAudio : rtpSink {
    std::atomic<int> n{0};
    std::atomic<uint32_t> lastTs{0};
    void pushRTP(const uint8_t* p, size_t, uint8_t) override {
      n++;
      lastTs = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    }
  };
  options o = execOptions();
  o.audioCmd = std::string(TEST_CAPTURE_EXE) + " --audio-mode frames";
  {
    directFixture f(o);
    auto a = f.connect("a");
    auto sink = std::make_shared<countingAudio>();
    f.group->currentMedia()->audioTrack()->bind(1000, sink, 111);
    ASSERT_TRUE(eventually([&] { return sink->n > 5; }));
    uint32_t t1 = sink->lastTs;
    int n1 = sink->n;
    ASSERT_TRUE(eventually([&] { return sink->n > n1 + 3; }));
    EXPECT_EQ((sink->lastTs - t1) % 960, 0u);
  }
  o.captureAudio = true;
  directFixture g(o);
  auto a = g.connect("a");
  auto sink = std::make_shared<countingAudio>();
  g.group->currentMedia()->audioTrack()->bind(1000, sink, 111);
  ASSERT_TRUE(eventually([&] { return sink->n > 5; }));
  EXPECT_NE(g.capLog().find("--audio-fd 3"), std::string::npos);
  EXPECT_EQ(g.count(g.capLog(), "--audio-mode"), 0);  // no audio child was started
}
