// The media backend interface the peer group drives, and the records it shares.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace norvale {

class rtpTrack;

// Frame rate, maximum width and bitrate asked for by a device. Not set: fps ≤ 0,
// maxWidth < 0, bitrate ≤ 0.
struct qualityRequest {
  int fps = 0;
  int maxWidth = -1;
  int64_t bitrate = 0;
  bool isSet() const { return fps > 0 || maxWidth >= 0 || bitrate > 0; }
  bool operator==(const qualityRequest&) const = default;
};

// One input message from a device; missing keys leave the zero value.
struct inputEvent {
  std::string t;
  double x = 0;
  double y = 0;
  std::string b;
  bool down = false;
  int64_t dx = 0;
  int64_t dy = 0;
  int64_t code = 0;
  std::string s;
  int64_t ts = 0;
  bool operator==(const inputEvent&) const = default;
};

// The shared capture behind every peer: one video track, one audio track, one encoder.
class peerMedia {
 public:
  virtual ~peerMedia() = default;
  virtual void applyClipboard(const std::string& text) = 0;
  virtual void applyDisplay(int index) = 0;
  virtual void applyQuality(const qualityRequest& q) = 0;
  virtual std::shared_ptr<rtpTrack> audioTrack() = 0;
  virtual int64_t bitrateCeiling() = 0;
  virtual void close(const std::string& reason) = 0;
  virtual void inject(const inputEvent& ev, const std::string& raw) = 0;
  virtual void ltrAck(uint32_t id) = 0;
  virtual void recoverPicture(bool ltr) = 0;
  virtual void requestIDR(bool force) = 0;
  virtual void setBitrate(int64_t bps, const std::string& reason) = 0;
  virtual void start() = 0;
  virtual int64_t videoBytesSent() = 0;
  virtual std::shared_ptr<rtpTrack> videoTrack() = 0;
};

}  // namespace norvale
