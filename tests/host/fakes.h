// Test doubles for the peer group: a recording media backend, data channels and peer
// connections driven by the test, and a log capture.
#pragma once
#include <future>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/jsonutil.h"
#include "app/log.h"
#include "log_capture.h"
#include "media/media.h"
#include "session/peers.h"
#include "transport/cc_gcc.h"
#include "transport/track.h"
#include "transport/webrtc.h"

namespace norvale::testing {

// The shortest offer the endpoint takes: one video section with H.264, ICE credentials and
// a fingerprint; `session` is its session name (the s= line).
inline std::string testOffer(const std::string& session = "-") {
  return "v=0\r\ns=" + session +
         "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 00\r\n"
         "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
}
// The same as a JSON string, quoted.
inline std::string testOfferJSON(const std::string& session = "-") { return json(testOffer(session)).dump(); }

class recordingMedia : public peerMedia {
 public:
  recordingMedia()
      : video_(std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, 1)),
        audio_(std::make_shared<rtpTrack>("audio", "audio/opus", 48000, 2, 2)) {}
  void applyClipboard(const std::string& text) override { rec("applyClipboard " + text); }
  void applyDisplay(int index) override { rec("applyDisplay " + std::to_string(index)); }
  void applyQuality(const qualityRequest& q) override {
    rec("applyQuality " + std::to_string(q.fps) + " " + std::to_string(q.maxWidth) + " " + std::to_string(q.bitrate));
  }
  std::shared_ptr<rtpTrack> audioTrack() override { return audio_; }
  int64_t bitrateCeiling() override { return ceiling; }
  void close(const std::string& reason) override {
    rec("close " + reason);
    if (closeGate.valid()) closeGate.wait();
  }
  void inject(const inputEvent&, const std::string& raw) override { rec("inject " + raw); }
  void ltrAck(uint32_t id) override { rec("ltrAck " + std::to_string(id)); }
  void recoverPicture(bool ltr) override { rec(std::string("recoverPicture ") + (ltr ? "true" : "false")); }
  void requestIDR(bool force) override { rec(std::string("requestIDR ") + (force ? "true" : "false")); }
  void setBitrate(int64_t bps, const std::string& reason) override {
    rec("setBitrate " + std::to_string(bps) + " " + reason);
  }
  void limitPacing(int64_t bps) override { rec("limitPacing " + std::to_string(bps)); }
  void limitCapture(int maxWidth, int fps) override {
    rec("limitCapture " + std::to_string(maxWidth) + " " + std::to_string(fps));
  }
  void start() override { rec("start"); }
  // When set, close waits for it after recording the call.
  std::shared_future<void> closeGate;
  int64_t videoBytesSent() override { return 0; }
  int64_t videoHeldNs() override { return 0; }
  std::shared_ptr<rtpTrack> videoTrack() override { return video_; }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(calls_, {});
  }
  int64_t ceiling = 16000000;

 private:
  void rec(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::shared_ptr<rtpTrack> video_, audio_;
};

class fakeChannel : public dataChannel {
 public:
  explicit fakeChannel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back(text);
    return true;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::string label_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class fakePC : public peerConnection {
 public:
  void addTrack(std::shared_ptr<rtpTrack> t) override { tracks.push_back(t); }
  void setCallbacks(pcCallbacks c) override { cb = std::move(c); }
  std::string negotiate(const std::string& offer, std::chrono::milliseconds, std::string& answer) override {
    if (!failWith.empty()) return failWith;
    answer = "answer-for:" + offer;
    return "";
  }
  void close() override { closed++; }

  // Device-side events.
  void state(pcState s) { cb.onState(s); }
  std::shared_ptr<fakeChannel> open(const std::string& label) {
    auto ch = std::make_shared<fakeChannel>(label);
    cb.onDataChannel(ch);
    cb.onOpen(ch);
    channels[label] = ch;
    return ch;
  }
  void message(const std::string& label, const std::string& text) { cb.onMessage(channels.at(label), text); }
  std::shared_ptr<fakeChannel> ch(const std::string& label) { return channels.at(label); }

  pcCallbacks cb;
  std::vector<std::shared_ptr<rtpTrack>> tracks;
  std::map<std::string, std::shared_ptr<fakeChannel>> channels;
  std::string failWith;
  int closed = 0;
};

// An estimator whose figure the test sets.
struct fixedEstimator : ccEstimator {
  explicit fixedEstimator(int64_t bps) : bps(bps) {}
  int64_t targetBitrate() override { return bps.load(); }
  ccStats stats() override { return {}; }
  std::atomic<int64_t> bps;
};

// A peer group over a recording backend and fake peer connections.
struct groupFixture {
  explicit groupFixture(options o = {}) {
    o.turnPort = 0;
    group = std::make_unique<peerGroup>(
        "norvale-webrtc-host", o,
        [this](mediaGroup&, std::string& err) -> std::shared_ptr<peerMedia> {
          if (!mediaError.empty()) {
            err = mediaError;
            return nullptr;
          }
          auto m = std::make_shared<recordingMedia>();
          m->ceiling = ceiling;
          medias.push_back(m);
          return m;
        },
        [this](const pcConfig& cfg, std::string&) -> std::shared_ptr<peerConnection> {
          // With host-side congestion control, the next of `estimates` is the connection's.
          if (cfg.estimators && pcs.size() < estimates.size())
            cfg.estimators->offer(std::make_shared<fixedEstimator>(estimates[pcs.size()]));
          auto pc = std::make_shared<fakePC>();
          pc->failWith = negotiateError;
          pcs.push_back(pc);
          return pc;
        });
  }

  // Posts an offer for a device; returns the response.
  httpResponse offer(const std::string& device, const std::string& name = "", const std::string& extra = "",
                     const std::string& remote = "10.0.0.1:5000") {
    std::string body = "{\"sdp\":" + testOfferJSON() + ",\"client\":\"test\"";
    if (!device.empty()) body += ",\"device\":\"" + device + "\"";
    if (!name.empty()) body += ",\"name\":\"" + name + "\"";
    body += extra + "}";
    return group->handleOffer({"POST", body, false, remote});
  }
  // A device that posts its offer and connects; returns its peer connection.
  std::shared_ptr<fakePC> join(const std::string& device, const std::string& name, bool ltr = false) {
    auto r = offer(device, name, ltr ? ",\"features\":[\"ltr\"]" : "");
    if (r.status != 200) return nullptr;
    auto pc = pcs.back();
    pc->state(pcState::connected);
    pc->open("control");
    pc->open("input");
    return pc;
  }
  std::shared_ptr<recordingMedia> media() { return medias.empty() ? nullptr : medias.back(); }

  logCapture logs;
  std::string mediaError, negotiateError;
  int64_t ceiling = 16000000;
  std::vector<int64_t> estimates;
  std::vector<std::shared_ptr<recordingMedia>> medias;
  std::vector<std::shared_ptr<fakePC>> pcs;
  std::unique_ptr<peerGroup> group;
};

}  // namespace norvale::testing
