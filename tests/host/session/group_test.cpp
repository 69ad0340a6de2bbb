#include <gtest/gtest.h>

#include <future>

#include <thread>

#include "../fakes.h"
#include "app/jsonutil.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
std::string lastRole(fakePC& pc) {
  auto sent = pc.ch("control")->sent();
  for (auto it = sent.rbegin(); it != sent.rend(); ++it)
    if (it->find("\"t\":\"role\"") != std::string::npos) return *it;
  return "";
}
void waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 200 && !cond(); i++) std::this_thread::sleep_for(10ms);
}
}  // namespace

// ---- lifecycle ----

TEST(Lifecycle, StartOnFirstConnectKeyframeForLaterOnes) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto m = f.media();
  EXPECT_EQ(m->take(), (std::vector<std::string>{"start"}));
  auto b = f.join("b", "B");
  auto calls = m->take();
  EXPECT_TRUE(contains(calls, "requestIDR true"));
  EXPECT_FALSE(contains(calls, "start"));
  EXPECT_EQ(f.group->connectedCount(), 2);
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: connected clients: 2"));
}

TEST(Lifecycle, DisconnectGraceRecoveryAndExpiry) {
  groupFixture f;
  f.group->timing.disconnectGrace = 150ms;
  auto a = f.join("a", "A");
  auto m = f.media();
  m->take();
  a->state(pcState::disconnected);
  EXPECT_TRUE(f.logs.has("[A·a] peer disconnected; waiting up to 150ms before closing"));
  a->state(pcState::disconnected);
  EXPECT_TRUE(f.logs.has("[A·a] peer still disconnected for "));
  a->state(pcState::connected);
  EXPECT_TRUE(f.logs.has("[A·a] peer recovered after "));
  EXPECT_EQ(m->take(), (std::vector<std::string>{"requestIDR false"}));
  // A second disconnection: the first timer must not close the peer early.
  a->state(pcState::disconnected);
  std::this_thread::sleep_for(80ms);
  a->state(pcState::connected);
  a->state(pcState::disconnected);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(f.logs.has("peer disconnected for"));
  waitUntil([&] { return f.logs.has("peer disconnected for"); });
  EXPECT_TRUE(f.logs.has("[A·a] [teardown] connection closed: peer disconnected for "));
  // The backend is closed on the timer's task just after the teardown line.
  waitUntil([&] {
    auto calls = m->calls();
    return !calls.empty() && calls.back().rfind("close ", 0) == 0;
  });
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(m->calls().back().rfind("close last client left (peer disconnected for ", 0), 0u);
  EXPECT_TRUE(m->calls().back().ends_with("ms)")) << m->calls().back();  // under a second
}

TEST(Lifecycle, TeardownReasonsAndBackendLifetime) {
  groupFixture f;
  auto a = f.join("a", "A");
  ASSERT_EQ(f.offer("b", "B").status, 200);  // admitted, never connects
  auto m = f.media();
  a->state(pcState::failed);
  waitUntil([&] { return f.logs.has("[A·a] [teardown] connection closed: peer failed"); });
  EXPECT_FALSE(contains(m->calls(), "close last client left (peer failed)"));
  f.pcs.back()->state(pcState::closed);
  EXPECT_TRUE(f.logs.has("[B·b] [teardown] connection closed: peer closed"));
  EXPECT_EQ(m->calls().back(), "close last client left (peer closed)");
  f.pcs.back()->state(pcState::closed);  // a second close does nothing
  EXPECT_EQ(f.logs.count("[B·b] [teardown]"), 1);
  // The next device gets a fresh backend with nothing remembered.
  f.join("c", "C");
  EXPECT_EQ(f.medias.size(), 2u);
  EXPECT_TRUE(f.group->stickyMessages().empty());
}

// A failure is reported on the task every connection's checks share: the last device's
// close, which takes the media down, must not hold that task.
TEST(Lifecycle, AFailedConnectionIsClosedOffTheTaskThatReportedIt) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto m = f.media();
  std::promise<void> release;
  m->closeGate = release.get_future().share();
  auto report = std::async(std::launch::async, [&] { a->state(pcState::failed); });
  const bool returned = report.wait_for(5s) == std::future_status::ready;
  waitUntil([&] { return contains(m->calls(), "close last client left (peer failed)"); });
  release.set_value();
  report.wait();
  EXPECT_TRUE(returned) << "the failure's report waited for the media's close";
}

TEST(Lifecycle, LtrModeFollowsConnectedDevices) {
  groupFixture f;
  auto a = f.join("a", "A", true);
  EXPECT_TRUE(f.group->ltrOn.load());
  auto b = f.join("b", "B", false);
  EXPECT_FALSE(f.group->ltrOn.load());
  b->state(pcState::closed);
  EXPECT_TRUE(f.group->ltrOn.load());
  options off;
  off.ltr = false;
  groupFixture g(off);
  g.join("a", "A", true);
  EXPECT_FALSE(g.group->ltrOn.load());
}

TEST(Lifecycle, ShutdownAndMediaFailureCloseEveryPeer) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  f.group->mediaFailed(nullptr, "capture failed: stale");
  EXPECT_EQ(f.group->peerCount(), 2u);
  f.group->mediaFailed(f.media().get(), "capture failed: boom");
  EXPECT_EQ(f.group->peerCount(), 0u);
  EXPECT_EQ(f.logs.count("[teardown] connection closed: capture failed: boom"), 2);
  groupFixture g;
  g.join("a", "A");
  g.group->close("host shutdown");
  EXPECT_TRUE(g.logs.has("[A·a] [teardown] connection closed: host shutdown"));
  EXPECT_EQ(g.media()->calls().back(), "close last client left (host shutdown)");
}

TEST(Lifecycle, PictureLossUsesGroupLtrMode) {
  groupFixture f;
  auto a = f.join("a", "A", true);
  f.media()->take();
  a->cb.onPictureLoss();
  EXPECT_EQ(f.media()->take(), (std::vector<std::string>{"recoverPicture true"}));
  EXPECT_EQ(a->tracks.size(), 2u);
}

// ---- roster and roles ----

TEST(Roles, JoinTakesControlAndReleasesHeldInput) {
  groupFixture f;
  auto a = f.join("a", "iPad");
  EXPECT_EQ(lastRole(*a), R"({"clients":1,"controller":"iPad","role":"controller","t":"role"})");
  a->message("input", R"({"t":"key","code":225,"down":true})");
  a->message("input", R"({"t":"mbtn","b":"left","down":true})");
  f.media()->take();
  auto b = f.join("b", "Mac");
  EXPECT_EQ(lastRole(*a), R"({"clients":2,"controller":"Mac","role":"viewer","t":"role"})");
  EXPECT_EQ(lastRole(*b), R"({"clients":2,"controller":"Mac","role":"controller","t":"role"})");
  auto calls = f.media()->calls();
  EXPECT_TRUE(contains(calls, R"(inject {"b":"","code":225,"down":false,"t":"key"})"));
  EXPECT_TRUE(contains(calls, R"(inject {"b":"left","code":0,"down":false,"t":"mbtn"})"));
  EXPECT_TRUE(f.logs.has("[Mac·b] joined and took control"));
  // The former controller's input is no longer injected.
  f.media()->take();
  a->message("input", R"({"t":"key","code":4,"down":true})");
  EXPECT_TRUE(f.media()->take().empty());
}

TEST(Roles, ReconnectKeepsOrInheritsRole) {
  groupFixture f;
  auto a = f.join("a", "A");
  a->message("input", R"({"t":"key","code":4,"down":true})");
  f.media()->take();
  auto a2 = f.join("a", "A");  // the controller reconnects
  EXPECT_EQ(f.logs.count("[A·a] joined and took control"), 1);
  EXPECT_TRUE(contains(f.media()->calls(), R"(inject {"b":"","code":4,"down":false,"t":"key"})"));
  EXPECT_EQ(lastRole(*a2), R"({"clients":1,"controller":"A","role":"controller","t":"role"})");
  EXPECT_EQ(a->closed, 1);

  auto b = f.join("b", "B");
  a2->message("control", R"({"t":"quality","fps":15})");  // a viewer now: stored
  auto a3 = f.join("a", "A");                             // viewer reconnects: stays viewer, keeps preset
  EXPECT_EQ(lastRole(*a3), R"({"clients":2,"controller":"B","role":"viewer","t":"role"})");
  f.media()->take();
  b->state(pcState::closed);  // controller leaves: the most recent joiner (a3) takes over with its preset
  EXPECT_TRUE(contains(f.media()->calls(), "applyQuality 15 -1 0"));
  EXPECT_EQ(lastRole(*a3), R"({"clients":1,"controller":"A","role":"controller","t":"role"})");
}

TEST(Roles, LimitCountsAdmittedDevices) {
  options o;
  o.maxClients = 2;
  groupFixture f(o);
  ASSERT_EQ(f.offer("a").status, 200);
  ASSERT_EQ(f.offer("b").status, 200);
  EXPECT_EQ(f.group->connectedCount(), 0);
  EXPECT_EQ(f.offer("c").status, 503);
  EXPECT_EQ(f.offer("a").status, 200);  // a reconnect is always admitted
}

TEST(Roles, TakeoverMovesControlOnce) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  b->message("input", R"({"t":"key","code":7,"down":true})");
  size_t before = a->ch("control")->sent().size();
  b->message("control", R"({"t":"takeover"})");  // already in control: nothing
  EXPECT_EQ(a->ch("control")->sent().size(), before);
  f.media()->take();
  a->message("control", R"({"t":"takeover"})");
  EXPECT_TRUE(f.logs.has("[A·a] took control"));
  EXPECT_TRUE(contains(f.media()->calls(), R"(inject {"b":"","code":7,"down":false,"t":"key"})"));
  EXPECT_EQ(lastRole(*b), R"({"clients":2,"controller":"A","role":"viewer","t":"role"})");
}

TEST(Bitrate, SmallestPositiveRequestWins) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  f.media()->take();
  a->message("control", R"({"t":"bitrate","bps":8000000})");
  b->message("control", R"({"t":"bitrate","bps":5000000})");
  b->message("control", R"({"t":"bitrate","bps":5000000})");  // unchanged: no call
  EXPECT_EQ(f.media()->take(), (std::vector<std::string>{"setBitrate 8000000 client adaptive A·a",
                                                         "setBitrate 5000000 client adaptive B·b"}));
  b->state(pcState::closed);
  EXPECT_TRUE(contains(f.media()->take(), "setBitrate 8000000 client left"));
  EXPECT_EQ(f.group->lastBitrateValue(), 8000000);
}

TEST(Bitrate, IgnoredUnderHostCongestionControl) {
  options o;
  o.cc = ccMode::gcc;
  groupFixture f(o);
  auto a = f.join("a", "A");
  f.media()->take();
  a->message("control", R"({"t":"bitrate","bps":3000000})");
  EXPECT_TRUE(f.logs.has("[A·a] client bitrate request 3000000 ignored (host GCC owns the bitrate)"));
  EXPECT_TRUE(f.media()->take().empty());
}

TEST(Bitrate, VideoPacedAtTheLowestEstimate) {
  // Host-side congestion control: the video is paced at no more than the slowest device's
  // estimate, and at the next one's once that device leaves; the encoder follows at 90 % of it.
  options o;
  o.cc = ccMode::gcc;
  groupFixture f(o);
  f.estimates = {6000000, 4000000};
  auto a = f.join("a", "A");
  waitUntil([&] { return contains(f.media()->calls(), "limitPacing 6000000"); });
  waitUntil([&] { return contains(f.media()->calls(), "setBitrate 5400000 gcc estimate"); });
  auto b = f.join("b", "B");
  waitUntil([&] { return contains(f.media()->calls(), "limitPacing 4000000"); });
  waitUntil([&] { return contains(f.media()->calls(), "setBitrate 3600000 gcc estimate"); });
  f.media()->take();
  b->state(pcState::closed);
  auto calls = f.media()->take();
  EXPECT_TRUE(contains(calls, "limitPacing 6000000"));
  EXPECT_TRUE(contains(calls, "setBitrate 5400000 gcc estimate"));
  a->state(pcState::closed);  // ends its drive before the group goes
}

// The figure of the last call of a kind ("setBitrate", "limitPacing"); 0 when there was none.
int64_t lastFigure(recordingMedia& m, const std::string& kind) {
  auto calls = m.calls();
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->rfind(kind + " ", 0) == 0) return std::stoll(it->substr(kind.size() + 1));
  return 0;
}

TEST(Bitrate, DevicesWithoutAdaptiveControlAreDrivenByTheHost) {
  // Devices A and B join in turn, each with the host's estimate of its path; a device sends
  // its `atJoin` request at once, then, once the group follows what it has, the `later`
  // requests in order (0: none). At the end the encoder's rate and the video's pace limit
  // (0: none) are what the driven devices' estimates and the requests make them.
  const std::string adapts = "adapts its bitrate itself: the host's estimate no longer drives it";
  struct dev {
    int64_t estimate, atJoin;
    std::vector<int64_t> later;
  };
  struct row {
    const char* name;
    ccMode cc;
    std::vector<dev> devs;
    int64_t midEncoder, midPace;  // the state before the later requests
    int64_t encoder, pace;
    std::vector<std::string> logs;  // each exactly once
    std::vector<std::string> never;
  };
  const row rows[] = {
      {"the page only: the encoder at 90 % of its estimate, paced at it",
       ccMode::off,
       {{4000000, 0, {}}},
       3600000,
       4000000,
       3600000,
       4000000,
       {},
       {adapts}},
      {"an adaptive device only: its own request, no pace limit",
       ccMode::off,
       {{3000000, 8000000, {}}},
       8000000,
       0,
       8000000,
       0,
       {"[A·a] " + adapts},
       {}},
      {"the page and an adaptive device on a slower path: the page's estimate alone caps",
       ccMode::off,
       {{3000000, 8000000, {}}, {5000000, 0, {}}},
       4500000,
       5000000,
       4500000,
       5000000,
       {"[A·a] " + adapts},
       {"[B·b] " + adapts}},
      {"a page that later sends bitrate: driven, then its own requests, logged once",
       ccMode::off,
       {{4000000, 0, {10000000, 9000000}}},
       3600000,
       4000000,
       9000000,
       0,
       {"[A·a] " + adapts},
       {}},
      {"gcc with an adaptive device: still driven, its request ignored",
       ccMode::gcc,
       {{4000000, 8000000, {}}},
       3600000,
       4000000,
       3600000,
       4000000,
       {"[A·a] client bitrate request 8000000 ignored (host GCC owns the bitrate)"},
       {adapts}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    options o;
    o.cc = r.cc;
    groupFixture f(o);
    std::vector<std::shared_ptr<fakePC>> pcs;
    for (size_t i = 0; i < r.devs.size(); i++) {
      f.estimates.push_back(r.devs[i].estimate);
      std::string key(1, static_cast<char>('a' + i));
      std::string name(1, static_cast<char>('A' + i));
      pcs.push_back(f.join(key, name));
      ASSERT_TRUE(pcs.back());
      if (r.devs[i].atJoin > 0)
        pcs.back()->message("control", sfmt(R"({"t":"bitrate","bps":%lld})", static_cast<long long>(r.devs[i].atJoin)));
    }
    auto& m = *f.media();
    auto at = [&](int64_t encoder, int64_t pace) {
      waitUntil([&] { return lastFigure(m, "setBitrate") == encoder && lastFigure(m, "limitPacing") == pace; });
      EXPECT_EQ(lastFigure(m, "setBitrate"), encoder);
      EXPECT_EQ(lastFigure(m, "limitPacing"), pace);
    };
    at(r.midEncoder, r.midPace);
    for (size_t i = 0; i < r.devs.size(); i++)
      for (int64_t bps : r.devs[i].later)
        pcs[i]->message("control", sfmt(R"({"t":"bitrate","bps":%lld})", static_cast<long long>(bps)));
    at(r.encoder, r.pace);
    std::this_thread::sleep_for(300ms);  // a drive that still ran would have reported by now
    at(r.encoder, r.pace);
    for (const auto& l : r.logs) EXPECT_EQ(f.logs.count(l), 1) << l;
    for (const auto& l : r.never) EXPECT_FALSE(f.logs.has(l)) << l;
    for (auto& pc : pcs) pc->state(pcState::closed);  // ends the drives before the group goes
  }
}

TEST(Bitrate, PictureStepsLiftedOnceNoDeviceIsDriven) {
  // A page behind a slow path steps the picture down; once it adapts on its own, nothing
  // holds the picture down any more.
  groupFixture f;
  f.estimates = {1500000};
  auto a = f.join("a", "A");
  auto& m = *f.media();
  for (int i = 0; i < 60 && !contains(m.calls(), "limitCapture 1280 30"); i++) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(contains(m.calls(), "limitCapture 1280 30"));
  EXPECT_EQ(lastFigure(m, "setBitrate"), 1350000);
  m.take();
  a->message("control", R"({"t":"bitrate","bps":6000000})");
  auto calls = m.take();
  EXPECT_TRUE(contains(calls, "limitCapture 0 0"));
  EXPECT_TRUE(contains(calls, "limitPacing 0"));
  EXPECT_TRUE(contains(calls, "setBitrate 6000000 client adaptive A·a"));
  a->state(pcState::closed);
}

// ---- data-channel protocol ----

TEST(Control, ReplayOrderOnOpen) {
  groupFixture f;
  ASSERT_EQ(f.offer("a", "A").status, 200);
  auto pc = f.pcs.back();
  auto* m = f.media().get();
  for (const char* msg : {R"({"t":"cursor","x":0.1})", R"({"c":"x","t":"clipboard"})", R"({"t":"displays"})",
                          R"({"t":"hostinfo"})", R"({"t":"encoder"})", R"({"t":"ltr","ts":1,"id":2})"})
    f.group->broadcast(m, msg);
  f.group->broadcast(m, R"({"t":"cursor","x":0.2})");
  pc->state(pcState::connected);
  auto ch = pc->open("control");
  EXPECT_EQ(ch->sent(), (std::vector<std::string>{R"({"t":"hostinfo"})", R"({"t":"encoder"})", R"({"t":"displays"})",
                                                  R"({"t":"cursor","x":0.2})", R"({"c":"x","t":"clipboard"})",
                                                  R"({"clients":1,"controller":"A","role":"controller","t":"role"})"}));
  // A stale backend's messages never reach devices.
  recordingMedia stale;
  f.group->broadcast(&stale, R"({"t":"hostinfo","old":true})");
  EXPECT_EQ(ch->sent().size(), 6u);
  f.group->broadcast(m, "not json");
  EXPECT_EQ(ch->sent().back(), "not json");
}

TEST(Control, QualityNormalisation) {
  struct {
    const char* msg;
    const char* want;  // empty: ignored
  } cases[] = {
      {R"({"t":"quality","fps":240})", "applyQuality 120 -1 0"},
      {R"({"t":"quality","maxWidth":-5,"bitrate":-1})", "applyQuality 0 -1 0"},
      {R"({"t":"quality","fps":0,"maxWidth":0,"bitrate":8000000})", "applyQuality 0 0 8000000"},
      {R"({"t":"quality","fps":"fast"})", ""},
      {R"({"t":"quality","fps":1.5})", ""},
  };
  for (auto& c : cases) {
    groupFixture f;
    auto a = f.join("a", "A");
    f.media()->take();
    a->message("control", c.msg);
    auto calls = f.media()->take();
    if (*c.want) {
      EXPECT_EQ(calls, std::vector<std::string>{c.want}) << c.msg;
    } else {
      EXPECT_TRUE(calls.empty()) << c.msg;
    }
  }
  groupFixture g;
  auto a = g.join("a", "A");
  auto b = g.join("b", "B");
  g.media()->take();
  a->message("control", R"({"t":"quality","fps":20,"bitrate":4000000})");
  EXPECT_TRUE(g.logs.has("[A·a] quality preset kept until this device takes control"));
  EXPECT_TRUE(g.media()->take().empty());
  a->message("control", R"({"t":"takeover"})");
  EXPECT_TRUE(contains(g.media()->take(), "applyQuality 20 -1 4000000"));
  EXPECT_EQ(g.group->lastBitrateValue(), 4000000);
}

TEST(Control, MessageTable) {
  options o;
  o.clipboard = false;
  groupFixture f(o);
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");  // B controls
  f.media()->take();
  struct {
    fakePC* from;
    const char* msg;
    const char* call;  // expected backend call, or ""
    const char* log;   // expected log text, or ""
  } cases[] = {
      {b.get(), R"({"t":"display","id":-1})", "", ""},
      {b.get(), R"({"t":"display"})", "", ""},
      {b.get(), R"({"t":"display","id":1})", "applyDisplay 1", ""},
      {a.get(), R"({"t":"display","id":1})", "", "[A·a] display change ignored: view-only"},
      {b.get(), R"({"t":"clipboard","s":"hi"})", "", ""},
      {a.get(), R"({"t":"clipboard","s":"hi"})", "", "[A·a] [clipboard] ignored: view-only"},
      {a.get(), R"({"t":"wat","n":1})", "", R"([A·a] [control] "{\"t\":\"wat\",\"n\":1}")"},
      {a.get(), R"({"t":5})", "", R"([A·a] [control] unparsable: "{\"t\":5}")"},
      {a.get(), R"({"t":"update","v":"1.0.90"})", "", R"([A·a] [update] request for "1.0.90" ignored: view-only)"},
      {b.get(), R"({"t":"update","v":"1.0.90"})", "",
       R"([B·b] [update] request for "1.0.90" ignored: this host does not update itself)"},
      {a.get(), R"({"t":"ltrack","id":7})", "", ""},
  };
  for (auto& c : cases) {
    c.from->message("control", c.msg);
    auto calls = f.media()->take();
    if (*c.call) {
      EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.msg;
    } else {
      EXPECT_TRUE(calls.empty()) << c.msg;
    }
    if (*c.log) {
      EXPECT_TRUE(f.logs.has(c.log)) << c.log;
    }
  }
  EXPECT_FALSE(f.group->stickyMessages().count("clipboard"));
}

TEST(Control, ClipboardFromControllerIsRememberedNotEchoed) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  f.media()->take();
  b->message("control", R"({"t":"clipboard","s":"x<y"})");
  EXPECT_EQ(f.media()->take(), std::vector<std::string>{"applyClipboard x<y"});
  EXPECT_EQ(f.group->stickyMessages()["clipboard"], R"({"s":"x\u003cy","t":"clipboard"})");
  for (auto& m : a->ch("control")->sent()) EXPECT_EQ(m.find("clipboard"), std::string::npos);
}

TEST(Control, LtrAckedByEveryConnectedDeviceOnce) {
  groupFixture f;
  auto a = f.join("a", "A", true);
  auto b = f.join("b", "B", true);
  f.media()->take();
  a->message("control", R"({"t":"ltrack","id":7})");
  EXPECT_TRUE(f.media()->take().empty());
  b->message("control", R"({"t":"ltrack","id":7})");
  EXPECT_EQ(f.media()->take(), std::vector<std::string>{"ltrAck 7"});
  a->message("control", R"({"t":"ltrack","id":7})");
  b->message("control", R"({"t":"ltrack","id":-3})");
  b->message("control", R"({"t":"ltrack","id":4294967296})");
  EXPECT_TRUE(f.media()->take().empty());
}

TEST(LtrAcks, ForgetsBeyondThirtyTwo) {
  ltrAcks acks;
  std::vector<uint64_t> two = {1, 2};
  EXPECT_FALSE(acks.ack(0, 1, two));
  for (uint32_t id = 1; id <= 32; id++) acks.ack(id, 1, two);
  EXPECT_FALSE(acks.ack(0, 2, two));  // id 0 fell out: device 1's acknowledgement is gone
  EXPECT_TRUE(acks.ack(0, 1, two));
  EXPECT_FALSE(acks.ack(0, 1, two));
  acks.reset();
  EXPECT_FALSE(acks.ack(0, 1, two));
}

TEST(Input, PingHeldInputAndViewOnlyLog) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  f.media()->take();
  a->message("input", R"({"t":"ping","ts":123456789012})");
  EXPECT_EQ(a->ch("input")->sent().back(), R"({"t":"pong","ts":123456789012})");
  for (int i = 0; i < 20; i++) a->message("input", R"({"t":"key","code":4,"down":true})");
  EXPECT_EQ(f.logs.count("[A·a] [input] ignored: view-only (another device is in control)"), 1);
  EXPECT_TRUE(f.media()->take().empty());
  b->message("input", R"({"t":"mmove","x":0.5,"y":0.25})");
  EXPECT_EQ(f.media()->take(), std::vector<std::string>{R"(inject {"t":"mmove","x":0.5,"y":0.25})"});
  b->message("input", "{bad");
  EXPECT_TRUE(f.logs.has("[B·b] [input] unparsable: \"{bad\""));
  b->message("input", R"({"t":"key","code":4,"down":true})");
  b->message("input", R"({"t":"key","code":5,"down":true})");
  b->message("input", R"({"t":"key","code":4,"down":false})");
  auto held = f.group->rosterEntry(2);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->heldKeys, (std::set<int64_t>{5}));
}

TEST(Input, MessageSizeLimit) {
  groupFixture f;
  auto a = f.join("a", "A");
  f.media()->take();
  const std::string move = R"({"t":"mmove","x":0.5,"y":0.25})";
  // A valid message padded with white space to the given length.
  auto padded = [&](size_t n) { return move + std::string(n - move.size(), ' '); };
  struct {
    size_t size;
    bool injected;
  } cases[] = {{maxInputMessage, true}, {maxInputMessage + 1, false}};
  for (auto& c : cases) {
    a->message("input", padded(c.size));
    EXPECT_EQ(f.media()->take().size(), c.injected ? 1u : 0u) << c.size;
  }
  EXPECT_EQ(f.logs.count("[A·a] [input] unparsable: message of 65537 bytes exceeds the 65536-byte limit"), 1);
}

TEST(Input, HeldInputKeepsOnlyKeysAndButtons) {
  groupFixture f;
  auto a = f.join("a", "A");
  for (const char* msg : {
           R"({"t":"key","code":4,"down":true})",
           R"({"t":"key","code":255,"down":true})",
           R"({"t":"key","code":256,"down":true})",
           R"({"t":"key","code":-1,"down":true})",
           R"({"t":"key","code":9223372036854775807,"down":true})",
           R"({"t":"mbtn","b":"left","down":true})",
           R"({"t":"mbtn","b":"middle","down":true})",
           R"({"t":"mbtn","b":"back","down":true})",
           R"({"t":"mbtn","b":"","down":true})",
       })
    a->message("input", msg);
  auto held = f.group->rosterEntry(1);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->heldKeys, (std::set<int64_t>{4, 255}));
  EXPECT_EQ(held->heldBtns, (std::set<std::string>{"left", "middle"}));
}

TEST(Input, DecodingKeepsZeroValuesAndRejectsWrongTypes) {
  inputEvent ev;
  ASSERT_TRUE(decodeInputEvent(R"({"t":"mwheel","dy":-120})", ev));
  EXPECT_EQ(ev, (inputEvent{"mwheel", 0, 0, "", false, 0, -120, 0, "", 0}));
  inputEvent e2;
  ASSERT_TRUE(decodeInputEvent(R"({"t":"text","s":"héllo","x":1,"unknown":[1,2]})", e2));
  EXPECT_EQ(e2.s, "héllo");
  EXPECT_DOUBLE_EQ(e2.x, 1.0);
  for (const char* bad : {R"({"dx":1.5})", R"({"down":1})", R"({"t":1})", "[1]", R"({"code":"4"})"}) {
    inputEvent e3;
    EXPECT_FALSE(decodeInputEvent(bad, e3)) << bad;
  }
}
