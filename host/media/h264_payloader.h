// H.264 RTP payloads (RFC 6184, packetization mode 1) cut from an Annex-B access unit.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace norvale {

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

}  // namespace norvale
