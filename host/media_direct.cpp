#include "media_direct.h"

#include <atomic>
#include <mutex>
#include <random>

#include "jsonutil.h"
#include "log.h"
#include "options.h"
#include "peers.h"
#include "textutil.h"
#include "track.h"

namespace norvale {
namespace {

constexpr uint32_t videoSSRC = 0x12345678;
constexpr uint32_t audioSSRC = 0x23456789;

class macMedia : public peerMedia, public std::enable_shared_from_this<macMedia> {
 public:
  macMedia(peerGroup& g) : g_(g), opts_(g.opts) {
    video_ = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
    if (!trimSpace(opts_.audioCmd).empty() || opts_.captureAudio)
      audio_ = std::make_shared<rtpTrack>("audio", "audio/opus", 48000, 2, audioSSRC);
    curBitrate_ = opts_.bitrate;
  }

  void applyClipboard(const std::string&) override {}
  void applyDisplay(int) override {}
  void applyQuality(const qualityRequest&) override {}
  std::shared_ptr<rtpTrack> audioTrack() override { return audio_; }
  int64_t bitrateCeiling() override {
    std::lock_guard<std::mutex> lk(mu_);
    return parseBitrateBps(curBitrate_);
  }
  void close(const std::string& reason) override {
    std::call_once(closeOnce_, [&] { logLine("norvale-webrtc-host: [teardown] capture stopped: " + reason); });
  }
  void inject(const inputEvent&, const std::string&) override {}
  void ltrAck(uint32_t) override {}
  void recoverPicture(bool) override {}
  void requestIDR(bool) override {}
  void setBitrate(int64_t, const std::string&) override {}
  void start() override {}
  int64_t videoBytesSent() override { return sentVideoBytes_.load(); }
  std::shared_ptr<rtpTrack> videoTrack() override { return video_; }

 private:
  peerGroup& g_;
  const options opts_;
  std::shared_ptr<rtpTrack> video_, audio_;
  std::once_flag closeOnce_;
  std::mutex mu_;
  std::string curBitrate_;
  std::atomic<int64_t> sentVideoBytes_{0};
};

}  // namespace

std::shared_ptr<peerMedia> newMacMedia(peerGroup& g, std::string&) { return std::make_shared<macMedia>(g); }

}  // namespace norvale
