// Transport-wide congestion-control feedback (RTCP RTPFB, FMT 15) and the one-byte RTP
// header extension that carries the transport-wide sequence number of a sent packet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvale {

// The feedback control information of one transport-cc packet: which of the packets
// base … base+count−1 arrived, and when.
struct twccFeedback {
  struct packet {
    uint16_t seq = 0;
    bool received = false;
    // Arrival time in microseconds relative to this packet's reference time; only
    // meaningful when received.
    int64_t arrivalUs = 0;
  };
  uint16_t baseSeq = 0;
  uint32_t referenceTime = 0;  // 24 bits, in units of 64 ms, in the device's time base
  uint8_t feedbackCount = 0;
  std::vector<packet> packets;
};

// Parses the FCI (the bytes after the media source SSRC). False when it is truncated,
// uses the reserved status symbol, or holds no packet.
bool parseTWCCFeedback(std::span<const uint8_t> fci, twccFeedback& out);

// Reads the transport-wide sequence number from the one-byte-header extension element
// `id` of an RTP packet; false when there is none.
bool readTransportSeq(std::span<const uint8_t> pkt, uint8_t id, uint16_t& seq);

}  // namespace norvale
