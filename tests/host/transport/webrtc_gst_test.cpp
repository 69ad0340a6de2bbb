// The webrtcbin peer connection answering a browser-like offer, closed at every step of
// its negotiation: by itself, and through the peer group (the same device posting again,
// host shutdown, a capture failure). Runs inside a network namespace of its own
// (tests/e2e/netns.sh), where ICE gathers on a veth pair and sends nothing anywhere else.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "../fakes.h"
#include "offers.h"
#include "app/jsonutil.h"
#include "transport/conn_checks.h"
#include "transport/gst_send.h"
#include "transport/track.h"
#include "transport/webrtc_gst.h"

using namespace norvale;
using namespace norvale::testing;

namespace {

const char* const kSteps[] = {"tracks",    "start", "set-remote-description", "create-answer", "set-local-description",
                              "gathering", "answer"};
const std::string kClosed = "connection closed during setup";

// Runs f on a task of its own; fails the test instead of hanging when it never returns.
template <class F>
std::string bounded(F f, const std::string& what) {
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": never returned";
    std::abort();  // the task still uses this frame
  }
  return fut.get();
}

class GstNegotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(gstWebRTCInit(err)) << err;
  }
};

}  // namespace

// UDP sockets bound to IPv6 addresses in this network namespace.
int udp6Sockets() {
  std::ifstream f("/proc/net/udp6");
  std::string line;
  int n = -1;  // the header line
  while (std::getline(f, line)) n++;
  return std::max(n, 0);
}

// Threads of this process that the WebRTC engine runs for a connection ("webrtcbinN:ice",
// "webrtcbinN:pc"), and the process's open descriptors.
int engineThreads() {
  int n = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm.rfind("webrtcbin", 0) == 0;
  }
  return n;
}
int openDescriptors() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// A connection that was answered and one whose offer failed both go away whole once
// closed: the pipeline is freed with its ICE thread and sockets.
TEST_F(GstNegotiation, ClosedConnectionsLeaveNothingBehind) {
  const std::string failing = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  auto once = [](const std::string& offer) {
    auto video = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, 11);
    pcConfig cfg;
    cfg.id = 1;
    cfg.logTag = "test";
    std::string err, answer;
    auto pc = newGstPeerConnection(cfg, err);
    EXPECT_TRUE(pc) << err;
    if (!pc) return std::string("no connection");
    pc->addTrack(video);
    std::string result = bounded([&] { return pc->negotiate(offer, std::chrono::seconds(10), answer); }, "negotiate");
    pc->close();
    gstWebRTCDrain(std::chrono::seconds(10));
    return result;
  };
  once(kOffer);  // the engine's own process-wide start-up
  const int fds = openDescriptors();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(once(kOffer), "");
    EXPECT_NE(once(failing), "");
  }
  for (int i = 0; i < 100 && engineThreads() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engineThreads(), 0) << "a closed connection's engine threads are still running";
  EXPECT_LE(openDescriptors(), fds) << "a closed connection's sockets are still open";
  // The checks all connections share end with the last of them.
  EXPECT_EQ(sharedConnectionChecks().size(), 0u);
  for (int i = 0; i < 100 && sharedConnectionChecks().running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sharedConnectionChecks().running()) << "the connections' check task outlived them";
}

// Each connection's input gets the track's packets with its own payload type and extension
// elements, while the payloads stay the track's bytes, kept once for all connections and
// freed with the last buffer that holds them. A writer of a packet gets a copy of its own.
TEST_F(GstNegotiation, SharedPacketsKeepOnePayloadForAllConnections) {
  struct line {
    GstElement* pipe;
    GstElement* sink;
    std::shared_ptr<rtpSink> in;
  };
  auto open = [](rtpExtIds ext) {
    line l{gst_pipeline_new(nullptr), gst_element_factory_make("appsink", nullptr), nullptr};
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    gst_bin_add_many(GST_BIN(l.pipe), src, l.sink, nullptr);
    EXPECT_TRUE(gst_element_link(src, l.sink));
    g_object_set(l.sink, "sync", FALSE, nullptr);
    l.in = newAppsrcSink(src, "video", "test", ext);
    gst_element_set_state(l.pipe, GST_STATE_PLAYING);
    return l;
  };
  auto pull = [](const line& l) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(l.sink), 5 * GST_SECOND);
    EXPECT_TRUE(s);
    GstBuffer* b = s ? gst_buffer_ref(gst_sample_get_buffer(s)) : nullptr;
    if (s) gst_sample_unref(s);
    return b;
  };
  auto bytesOf = [](GstBuffer* b) {
    std::vector<uint8_t> v(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, v.data(), v.size());
    return v;
  };
  auto payloadAt = [](GstBuffer* b) {
    GstMapInfo mi;
    EXPECT_TRUE(gst_memory_map(gst_buffer_peek_memory(b, gst_buffer_n_memory(b) - 1), &mi, GST_MAP_READ));
    const uint8_t* at = mi.data;
    gst_memory_unmap(gst_buffer_peek_memory(b, gst_buffer_n_memory(b) - 1), &mi);
    return at;
  };

  const rtpExtIds extA{.transportSeq = 3, .playoutDelay = 5}, extB{};
  line a = open(extA), b = open(extB);
  auto batch = std::make_shared<std::vector<rtpPacket>>();
  for (uint8_t i = 0; i < 3; i++) {
    rtpPacket p = {0x80, 96, 0, i, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
    p.resize(12 + 1000, static_cast<uint8_t>(0x40 + i));
    batch->push_back(std::move(p));
  }
  batch->push_back({0x90, 96, 0, 9, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0xBE, 0xDE, 0, 0, 7});  // own extension
  std::weak_ptr<const std::vector<rtpPacket>> kept = batch;
  a.in->pushShared(batch, 102);
  b.in->pushShared(batch, 45);

  std::vector<GstBuffer*> held;
  for (size_t i = 0; i < batch->size(); i++) {
    const rtpPacket& p = (*batch)[i];
    GstBuffer* ba = pull(a);
    GstBuffer* bb = pull(b);
    ASSERT_TRUE(ba && bb);
    for (auto [buf, ext, pt] : {std::tuple{ba, extA, 102}, std::tuple{bb, extB, 45}}) {
      std::vector<uint8_t> want(extendedSize(p, ext));
      writeWithExtensions(p, ext, want.data());
      want[1] = static_cast<uint8_t>((want[1] & 0x80) | pt);
      EXPECT_EQ(bytesOf(buf), want) << "packet " << i << ", payload type " << pt;
    }
    if (i < 3) {
      EXPECT_EQ(payloadAt(ba), p.data() + 12) << "packet " << i << " was copied for the first connection";
      EXPECT_EQ(payloadAt(bb), p.data() + 12) << "packet " << i << " was copied for the second connection";
    }
    held.push_back(ba);
    held.push_back(bb);
  }

  // A writer's copy: the first connection's buffer written over, the track's bytes and the
  // other connection's packet unchanged.
  const std::vector<uint8_t> before = bytesOf(held[1]);
  GstBuffer* w = gst_buffer_make_writable(held[0]);
  held[0] = w;
  GstMapInfo mi;
  ASSERT_TRUE(gst_buffer_map(w, &mi, GST_MAP_WRITE));
  memset(mi.data, 0xFF, mi.size);
  gst_buffer_unmap(w, &mi);
  EXPECT_EQ((*batch)[0][500], 0x40);
  EXPECT_EQ(bytesOf(held[1]), before);

  batch.reset();
  EXPECT_FALSE(kept.expired()) << "the packets' bytes went away while connections hold them";
  for (auto* buf : held) gst_buffer_unref(buf);
  for (auto* l : {&a, &b}) {
    l->in.reset();
    gst_element_set_state(l->pipe, GST_STATE_NULL);
    gst_object_unref(l->pipe);
  }
  EXPECT_TRUE(kept.expired()) << "the packets' bytes outlived every buffer";
}

TEST_F(GstNegotiation, AnswersTheOffer) {
  // An IPv6 address next to the IPv4 one: ICE must not gather, check or choose it.
  ASSERT_EQ(system("ip -6 addr add fd00:77::1/64 dev nvh0 nodad"), 0);
  // The playout delay is answered only where the device offers it.
  std::string withoutPlayoutDelay = kOffer;
  withoutPlayoutDelay.erase(withoutPlayoutDelay.find("a=extmap:6 "),
                            strlen("a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"));
  const std::vector<std::pair<std::string, bool>> offers = {
      {kOffer, true}, {balancedOffer(), true}, {withoutPlayoutDelay, false}};
  for (const auto& [offered, playoutDelay] : offers) {
    const std::string& offer = offered;  // clang does not capture structured bindings
    auto video = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, 11);
    pcConfig cfg;
    cfg.id = 1;
    cfg.logTag = "test";
    std::string err;
    auto pc = newGstPeerConnection(cfg, err);
    ASSERT_TRUE(pc) << err;
    pc->addTrack(video);
    std::string answer;
    EXPECT_EQ(bounded([&] { return pc->negotiate(offer, std::chrono::seconds(10), answer); }, "negotiate"), "")
        << offer;
    EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=msid:norvale-host "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay") != std::string::npos,
              playoutDelay)
        << answer;
    EXPECT_EQ(udp6Sockets(), 0);
    EXPECT_EQ(video->boundCount(), 1u);
    pc->close();
    gstWebRTCDrain(std::chrono::seconds(10));
    EXPECT_EQ(video->boundCount(), 0u);
  }
}

// The connection closes itself at each step, and from another task at arbitrary moments:
// negotiate returns, nothing stays bound to the shared tracks, and the process lives on.
TEST_F(GstNegotiation, CloseAtEveryStep) {
  auto video = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, 11);
  auto audio = std::make_shared<rtpTrack>("audio", "audio/opus", 48000, 2, 12);
  uint64_t id = 100;
  auto attempt = [&](const std::string& closeAt, int delayMs) {
    std::shared_ptr<peerConnection> pc;
    pcConfig cfg;
    cfg.id = ++id;
    cfg.logTag = "test";
    cfg.stepHook = [&](const std::string& s) {
      if (s == closeAt) pc->close();
    };
    std::string err;
    pc = newGstPeerConnection(cfg, err);
    ASSERT_TRUE(pc) << err;
    pc->addTrack(video);
    pc->addTrack(audio);
    std::thread closer;
    if (delayMs >= 0)
      closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        pc->close();
      });
    std::string answer;
    std::string got = bounded([&] { return pc->negotiate(kOffer, std::chrono::seconds(10), answer); },
                              closeAt + " " + std::to_string(delayMs));
    if (closer.joinable()) closer.join();
    if (!closeAt.empty()) {
      EXPECT_EQ(got, kClosed) << closeAt;
    }
    pc->close();
    gstWebRTCDrain(std::chrono::seconds(10));
    EXPECT_EQ(video->boundCount(), 0u) << closeAt << " " << delayMs;
    EXPECT_EQ(audio->boundCount(), 0u) << closeAt << " " << delayMs;
    // The monitor of a connection closed during setup is never left running.
    pc.reset();
  };
  for (const char* s : kSteps) attempt(s, -1);
  for (int delay : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89}) attempt("", delay);
}

// Closing through the group while the offer is being negotiated: the offer is answered
// with an error, the session is torn down, and the shared tracks are released.
TEST_F(GstNegotiation, GroupClosesTheSessionDuringItsOffer) {
  enum action { replaced, shutdown, captureFailed };
  for (action a : {replaced, shutdown, captureFailed}) {
    for (const char* step : kSteps) {
      SCOPED_TRACE(std::string(step) + " action " + std::to_string(a));
      logCapture logs;
      std::vector<std::shared_ptr<recordingMedia>> medias;
      std::unique_ptr<peerGroup> group;
      int created = 0;
      std::function<void()> act;
      group = std::make_unique<peerGroup>(
          "norvale-webrtc-host", options{},
          [&](mediaGroup&, std::string&) -> std::shared_ptr<peerMedia> {
            medias.push_back(std::make_shared<recordingMedia>());
            return medias.back();
          },
          [&](const pcConfig& c, std::string& err) {
            pcConfig cfg = c;
            if (++created == 1)
              cfg.stepHook = [&, s = std::string(step)](const std::string& at) {
                if (at == s) act();
              };
            return newGstPeerConnection(cfg, err);
          });
      auto post = [&](const std::string& device) {
        std::string body = R"({"client":"t","device":")" + device + R"(","sdp":)" + json(kOffer).dump() + "}";
        return group->handleOffer({"POST", body, false, "10.0.0.1:1"});
      };
      httpResponse second;
      switch (a) {
        case replaced:
          act = [&] { second = post("dev-1"); };
          break;
        case shutdown:
          act = [&] { group->close("host shutdown"); };
          break;
        case captureFailed:
          act = [&] { group->mediaFailed(medias.back().get(), "capture failed: gone"); };
          break;
      }
      httpResponse first;
      bounded(
          [&] {
            first = post("dev-1");
            return std::string();
          },
          "offer");
      EXPECT_EQ(first.status, 500);
      EXPECT_EQ(first.body, signalErrorBody(kClosed));
      const char* reason = a == replaced   ? "replaced by the same device reconnecting"
                           : a == shutdown ? "host shutdown"
                                           : "capture failed: gone";
      EXPECT_TRUE(logs.has("[teardown] connection closed: " + std::string(reason)));
      if (a == replaced) {
        EXPECT_EQ(second.status, 200) << second.body;
      }
      group->close("host shutdown");
      gstWebRTCDrain(std::chrono::seconds(10));
      for (auto& m : medias) {
        EXPECT_EQ(m->videoTrack()->boundCount(), 0u);
        EXPECT_EQ(m->audioTrack()->boundCount(), 0u);
      }
    }
  }
}
