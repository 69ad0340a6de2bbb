// Writing access units to the shared video track: frame-interval timestamps, LTR
// metadata, RFC 6184 packetization and the hand-off to the pacer.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/h264_payloader.h"
#include "media/ltr.h"
#include "transport/rtp.h"

namespace norvale {

class rtpPacer;
class rtpTrack;

inline constexpr uint32_t videoSSRC = 0x12345678;
inline constexpr size_t videoMTU = 1200;

// Writes packets to the track, as the pacer hands them over.
std::function<void(std::span<const rtpPacket>)> trackWriter(std::shared_ptr<rtpTrack> track);

// Duration of an access unit from the time since the previous one (see writeVideoAU).
std::chrono::nanoseconds frameDuration(std::optional<std::chrono::nanoseconds> elapsed, int fps);

class videoWriter {
 public:
  struct hooks {
    std::function<bool()> ltrOn;                       // the group's LTR mode
    std::function<void()> resetAcks;                   // an IDR went out
    std::function<void(const std::string&)> announce;  // broadcast an LTR message
  };
  // With a pacer the packets go through it; otherwise straight to the track.
  videoWriter(std::shared_ptr<rtpTrack> track, rtpPacer* pacer, hooks h);

  // Packetizes and sends one access unit. "" or "pacer closed".
  std::string writeVideoAU(std::span<const uint8_t> au, int fps,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  int64_t sentBytes() const { return sent_.load(); }
  uint32_t timestamp() const { return packetizer_.timestamp(); }

 private:
  std::function<void(std::span<const rtpPacket>)> write_;  // to the track, without a pacer
  rtpPacer* pacer_;
  hooks hooks_;
  std::optional<std::chrono::steady_clock::time_point> lastAUAt_;
  h264Payloader payloader_{videoMTU - 12};
  rtpPacketizer packetizer_;
  std::atomic<int64_t> sent_{0};
};

}  // namespace norvale
