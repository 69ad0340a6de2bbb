// One-byte-header RTP extension elements (RFC 8285) that the host adds per device to its
// copy of a shared track's packet, under the ids that device negotiated.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvale {

inline constexpr const char* playoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Ids 1…14 of the elements to add; 0 leaves an element out.
struct rtpExtIds {
  // A two-byte slot for the transport-wide sequence number, left zero: the stack only
  // stamps a slot the packet already has.
  uint8_t transportSeq = 0;
  // Playout delay with minimum and maximum 0: the receiver renders each frame as soon as
  // it is decoded instead of holding it in its jitter buffer.
  uint8_t playoutDelay = 0;
};

// Header length of an RTP packet up to the extension (fixed part and CSRCs); 0 when the
// packet is not version 2 or too short.
size_t rtpFixedHeaderLen(std::span<const uint8_t> pkt);

// Size of the copy of pkt with the elements of ids; writeWithExtensions writes that copy to
// out, which has room for it. Packets that already carry an extension or are malformed,
// and ids outside 1…14, are copied unchanged.
size_t extendedSize(std::span<const uint8_t> pkt, rtpExtIds ids);
void writeWithExtensions(std::span<const uint8_t> pkt, rtpExtIds ids, uint8_t* out);

// The same copy in two parts, its header (with the elements) apart from the payload, which
// is pkt from payloadOffset on: extendedHeaderSize is the header's size, and
// writeExtendedHeader writes it to out. Packets that already carry an extension or are
// malformed have no such split (both sizes are 0): they are copied whole.
size_t payloadOffset(std::span<const uint8_t> pkt);
size_t extendedHeaderSize(std::span<const uint8_t> pkt, rtpExtIds ids);
void writeExtendedHeader(std::span<const uint8_t> pkt, rtpExtIds ids, uint8_t* out);

}  // namespace norvale
