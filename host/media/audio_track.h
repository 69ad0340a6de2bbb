// The shared Opus track and the writer that puts one 20 ms packet at a time on it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/rtp.h"
#include "transport/track.h"

namespace norvale {

inline constexpr uint32_t audioSSRC = 0x23456789;

class opusTrackWriter {
 public:
  opusTrackWriter()
      : track_(std::make_shared<rtpTrack>("audio", "audio/opus", 48000, 2, audioSSRC)),
        pk_(111, audioSSRC, randomSequenceStart(), randomTimestampStart()) {}

  std::shared_ptr<rtpTrack> track() const { return track_; }

  // One Opus packet as a 20 ms sample (the timestamp advances by 960); write errors are
  // ignored. Returns the RTP bytes written.
  size_t write(const uint8_t* pkt, size_t n) {
    std::vector<rtpPacket> packets;
    {
      std::lock_guard<std::mutex> lk(mu_);
      packets = pk_.packetize({std::vector<uint8_t>(pkt, pkt + n)}, 960, false);
    }
    size_t sent = 0;
    for (auto& p : packets) {
      track_->writeRTP(p.data(), p.size());
      sent += p.size();
    }
    return sent;
  }

 private:
  std::shared_ptr<rtpTrack> track_;
  std::mutex mu_;
  rtpPacketizer pk_;
};

}  // namespace norvale
