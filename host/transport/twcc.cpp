#include "transport/twcc.h"

#include "transport/rtp_ext.h"

namespace norvale {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

bool parseTWCCFeedback(std::span<const uint8_t> fci, twccFeedback& out) {
  out = twccFeedback{};
  if (fci.size() < 8) return false;
  out.baseSeq = be16(fci.data());
  uint16_t count = be16(fci.data() + 2);
  out.referenceTime = (uint32_t(fci[4]) << 16) | (uint32_t(fci[5]) << 8) | fci[6];
  out.feedbackCount = fci[7];
  if (count == 0) return false;
  size_t pos = 8;
  // Status symbols: 0 not received, 1 small delta, 2 large delta.
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  while (symbols.size() < count) {
    if (pos + 2 > fci.size()) return false;
    uint16_t chunk = be16(fci.data() + pos);
    pos += 2;
    size_t left = count - symbols.size();
    if (!(chunk & 0x8000)) {
      uint8_t sym = (chunk >> 13) & 0x3;
      size_t run = chunk & 0x1FFF;
      if (sym == 3) return false;
      if (run == 0) return false;
      symbols.insert(symbols.end(), std::min(run, left), sym);
    } else if (!(chunk & 0x4000)) {
      for (int i = 13; i >= 0 && symbols.size() < count; i--) symbols.push_back((chunk >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < count; i--) {
        uint8_t sym = (chunk >> (2 * i)) & 0x3;
        if (sym == 3) return false;
        symbols.push_back(sym);
      }
    }
  }
  out.packets.resize(count);
  int64_t at = 0;
  for (size_t i = 0; i < count; i++) {
    auto& p = out.packets[i];
    p.seq = static_cast<uint16_t>(out.baseSeq + i);
    if (symbols[i] == 0) continue;
    int64_t delta;
    if (symbols[i] == 1) {
      if (pos + 1 > fci.size()) return false;
      delta = fci[pos];
      pos += 1;
    } else {
      if (pos + 2 > fci.size()) return false;
      delta = static_cast<int16_t>(be16(fci.data() + pos));
      pos += 2;
    }
    at += delta * 250;
    p.received = true;
    p.arrivalUs = at;
  }
  return true;
}

bool readTransportSeq(std::span<const uint8_t> pkt, uint8_t id, uint16_t& seq) {
  size_t h = rtpFixedHeaderLen(pkt);
  if (h == 0 || !(pkt[0] & 0x10) || h + 4 > pkt.size()) return false;
  if (be16(pkt.data() + h) != 0xBEDE) return false;
  size_t end = h + 4 + 4 * static_cast<size_t>(be16(pkt.data() + h + 2));
  if (end > pkt.size()) return false;
  for (size_t pos = h + 4; pos < end;) {
    uint8_t b = pkt[pos];
    if (b == 0) {  // padding
      pos++;
      continue;
    }
    uint8_t eid = b >> 4;
    size_t len = (b & 0x0F) + 1;
    if (eid == 15) return false;
    if (pos + 1 + len > end) return false;
    if (eid == id && len >= 2) {
      seq = be16(pkt.data() + pos + 1);
      return true;
    }
    pos += 1 + len;
  }
  return false;
}

}  // namespace norvale
