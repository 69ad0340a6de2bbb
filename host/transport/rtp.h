// RTP packets of the shared tracks: header writing with running sequence numbers and timestamps.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace norvale {

using rtpPacket = std::vector<uint8_t>;

// A running RTP line: sequence numbers and timestamp continue across calls.
class rtpPacketizer {
 public:
  rtpPacketizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSeq, uint32_t firstTimestamp)
      : pt_(payloadType), ssrc_(ssrc), seq_(firstSeq), ts_(firstTimestamp) {}
  // One packet per payload, all with the current timestamp, the marker on the last; the
  // timestamp then advances by samples.
  std::vector<rtpPacket> packetize(const std::vector<std::vector<uint8_t>>& payloads, uint32_t samples,
                                   bool marker = true);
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
