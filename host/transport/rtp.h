// RTP packetization of the shared tracks: H.264 (RFC 6184, packetization mode 1) and Opus.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace norvale {

using rtpPacket = std::vector<uint8_t>;

// H.264 payloads of at most mtu bytes: delimiters and filler dropped, SPS and PPS held
// back and sent together as one STAP-A ahead of the next NAL unit, larger NAL units split
// into FU-A fragments.
class h264Payloader {
 public:
  explicit h264Payloader(size_t mtu) : mtu_(mtu) {}
  std::vector<std::vector<uint8_t>> payload(std::span<const uint8_t> accessUnit);

 private:
  size_t mtu_;
  std::vector<uint8_t> sps_, pps_;
};

// A running RTP line: sequence numbers and timestamp continue across calls.
class rtpPacketizer {
 public:
  rtpPacketizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSeq, uint32_t firstTimestamp)
      : pt_(payloadType), ssrc_(ssrc), seq_(firstSeq), ts_(firstTimestamp) {}
  // One packet per payload, all with the current timestamp, the marker on the last; the
  // timestamp then advances by samples.
  std::vector<rtpPacket> packetize(const std::vector<std::vector<uint8_t>>& payloads, uint32_t samples, bool marker = true);
  uint32_t timestamp() const { return ts_; }
  uint16_t sequence() const { return seq_; }

 private:
  uint8_t pt_;
  uint32_t ssrc_;
  uint16_t seq_;
  uint32_t ts_;
};

// Random start values for a new RTP line.
uint16_t randomSequenceStart();  // 0..32766
uint32_t randomTimestampStart();

inline uint32_t rtpTimestampOf(std::span<const uint8_t> pkt) {
  return pkt.size() < 12 ? 0 : (uint32_t(pkt[4]) << 24) | (uint32_t(pkt[5]) << 16) | (uint32_t(pkt[6]) << 8) | pkt[7];
}

}  // namespace norvale
