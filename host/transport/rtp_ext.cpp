#include "transport/rtp_ext.h"

#include <cstring>

namespace norvale {

namespace {

bool validId(uint8_t id) { return id >= 1 && id <= 14; }

// Bytes of the elements, without the 4-byte extension header or padding.
size_t elementBytes(rtpExtIds ids) { return (validId(ids.transportSeq) ? 3 : 0) + (validId(ids.playoutDelay) ? 4 : 0); }

// The whole extension block: header and elements padded to 32-bit words; 0 when nothing
// is added.
size_t blockBytes(std::span<const uint8_t> pkt, rtpExtIds ids) {
  size_t e = elementBytes(ids);
  if (e == 0 || rtpFixedHeaderLen(pkt) == 0 || (pkt[0] & 0x10)) return 0;
  return 4 + (e + 3) / 4 * 4;
}

}  // namespace

size_t rtpFixedHeaderLen(std::span<const uint8_t> pkt) {
  if (pkt.size() < 12 || (pkt[0] >> 6) != 2) return 0;
  size_t len = 12 + 4 * static_cast<size_t>(pkt[0] & 0x0F);
  return len <= pkt.size() ? len : 0;
}

size_t extendedSize(std::span<const uint8_t> pkt, rtpExtIds ids) { return pkt.size() + blockBytes(pkt, ids); }

void writeWithExtensions(std::span<const uint8_t> pkt, rtpExtIds ids, uint8_t* out) {
  size_t block = blockBytes(pkt, ids);
  if (block == 0) {
    if (!pkt.empty()) memcpy(out, pkt.data(), pkt.size());
    return;
  }
  size_t h = rtpFixedHeaderLen(pkt);
  memcpy(out, pkt.data(), h);
  out[0] |= 0x10;
  uint8_t* p = out + h;
  memset(p, 0, block);
  p[0] = 0xBE, p[1] = 0xDE;
  p[3] = static_cast<uint8_t>((block - 4) / 4);
  size_t at = 4;
  if (validId(ids.transportSeq)) {
    p[at] = static_cast<uint8_t>((ids.transportSeq << 4) | 1);
    at += 3;
  }
  if (validId(ids.playoutDelay)) p[at] = static_cast<uint8_t>((ids.playoutDelay << 4) | 2);  // min 0, max 0
  if (pkt.size() > h) memcpy(out + h + block, pkt.data() + h, pkt.size() - h);
}

size_t payloadOffset(std::span<const uint8_t> pkt) {
  size_t h = rtpFixedHeaderLen(pkt);
  return h == 0 || (pkt[0] & 0x10) ? 0 : h;
}

size_t extendedHeaderSize(std::span<const uint8_t> pkt, rtpExtIds ids) {
  size_t h = payloadOffset(pkt);
  return h == 0 ? 0 : h + blockBytes(pkt, ids);
}

void writeExtendedHeader(std::span<const uint8_t> pkt, rtpExtIds ids, uint8_t* out) {
  writeWithExtensions(pkt.first(payloadOffset(pkt)), ids, out);
}

}  // namespace norvale
