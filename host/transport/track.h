// A shared RTP track: one sequence-number and timestamp line fanned out to every bound
// peer connection with that peer's negotiated payload type.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "transport/rtp.h"

namespace norvale {

// One peer connection's input for one track. pushRTP never blocks: a sink that cannot
// keep up drops the packet for itself alone.
class rtpSink {
 public:
  virtual ~rtpSink() = default;
  virtual void pushRTP(const uint8_t* pkt, size_t n, uint8_t payloadType) = 0;
  // Several packets in order, handed over at once (one wake-up of the peer's sender).
  virtual void pushRTPs(std::span<const rtpPacket> pkts, uint8_t payloadType) {
    for (const auto& p : pkts) pushRTP(p.data(), p.size(), payloadType);
  }
  // The same for packets that every sink of the track receives: a sink may keep references
  // to their bytes (for as long as it holds the packets) instead of copying them.
  virtual void pushShared(const std::shared_ptr<const std::vector<rtpPacket>>& pkts, uint8_t payloadType) {
    pushRTPs(*pkts, payloadType);
  }
};

class rtpTrack {
 public:
  rtpTrack(std::string kind, std::string mime, uint32_t clockRate, int channels, uint32_t ssrc)
      : kind_(std::move(kind)), mime_(std::move(mime)), clockRate_(clockRate), channels_(channels), ssrc_(ssrc) {}

  const std::string& kind() const { return kind_; }  // "video" or "audio"
  const std::string& mime() const { return mime_; }
  uint32_t clockRate() const { return clockRate_; }
  int channels() const { return channels_; }
  // The SSRC every packet of this track carries.
  uint32_t ssrc() const { return ssrc_; }

  void bind(uint64_t id, std::shared_ptr<rtpSink> sink, uint8_t payloadType);
  void unbind(uint64_t id);
  size_t boundCount() const;

  // Hands a copy of one RTP packet to every bound sink.
  void writeRTP(const uint8_t* pkt, size_t n);
  // Hands consecutive packets to every bound sink, as one batch per sink. They are copied
  // once and shared by the sinks, so that what each connection keeps for retransmission
  // holds only its own headers.
  void writeRTPs(std::span<const rtpPacket> pkts);

 private:
  struct binding {
    uint64_t id;
    std::shared_ptr<rtpSink> sink;
    uint8_t pt;
  };
  using list = std::vector<binding>;

  std::string kind_, mime_;
  uint32_t clockRate_;
  int channels_;
  uint32_t ssrc_;
  mutable std::mutex mu_;  // serialises bind/unbind; writers read the snapshot
  std::atomic<std::shared_ptr<const list>> sinks_{std::make_shared<const list>()};
};

}  // namespace norvale
