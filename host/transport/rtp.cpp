#include "transport/rtp.h"

#include <algorithm>
#include <random>

namespace norvale {

std::vector<rtpPacket> rtpPacketizer::packetize(const std::vector<std::vector<uint8_t>>& payloads, uint32_t samples,
                                                bool marker) {
  std::vector<rtpPacket> out;
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); i++) {
    rtpPacket p(12 + payloads[i].size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((pt_ & 0x7F) | ((marker && i + 1 == payloads.size()) ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq_ >> 8);
    p[3] = static_cast<uint8_t>(seq_);
    for (int k = 0; k < 4; k++) p[4 + k] = static_cast<uint8_t>(ts_ >> (24 - 8 * k));
    for (int k = 0; k < 4; k++) p[8 + k] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * k));
    std::copy(payloads[i].begin(), payloads[i].end(), p.begin() + 12);
    out.push_back(std::move(p));
    seq_++;
  }
  ts_ += samples;
  return out;
}

namespace {
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}
}  // namespace

uint16_t randomSequenceStart() { return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 32766)(rng())); }
uint32_t randomTimestampStart() { return static_cast<uint32_t>(rng()()); }

}  // namespace norvale
