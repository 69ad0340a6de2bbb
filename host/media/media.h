// The media backend interface the peer group drives, and the records it shares.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/options.h"
#include "desktop/input_event.h"
#include "media/ltr.h"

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
  // Caps the video's pacing rate at what the slowest device's path carries (bits per
  // second, 0: no cap); used with host-side congestion control.
  virtual void limitPacing(int64_t bps) = 0;
  // Caps the capture's width and frame rate below what the devices chose (0: no cap), for
  // a slow path under host-side congestion control; a backend without it keeps its picture.
  virtual void limitCapture(int maxWidth, int fps) {
    (void)maxWidth;
    (void)fps;
  }
  virtual void start() = 0;
  virtual int64_t videoBytesSent() = 0;
  // How long the video has waited for its pacer in all (ns): the host holding it back.
  virtual int64_t videoHeldNs() = 0;
  virtual std::shared_ptr<rtpTrack> videoTrack() = 0;
};

// What a media backend sees of the group of sessions that owns it: the host's options,
// the group's LTR state, and where its messages and its failure go.
class mediaGroup {
 public:
  explicit mediaGroup(options o) : opts(std::move(o)) {}
  virtual ~mediaGroup() = default;
  // Sends text to every device of the backend m; a backend that was replaced is ignored.
  virtual void broadcast(peerMedia* m, const std::string& text) = 0;
  // The backend m cannot go on; every session using it ends.
  virtual void mediaFailed(peerMedia* m, const std::string& reason) = 0;

  const options opts;
  std::atomic<bool> ltrOn{false};
  ltrAcks acks;
};

}  // namespace norvale
