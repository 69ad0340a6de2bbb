#include "rate.h"

#include <algorithm>

namespace norvale::capture {

std::uint32_t peakFor(std::uint32_t bitrate, std::uint32_t peakMax) {
  std::uint32_t p = bitrate >= 2147483648u ? 0xFFFFFFFFu : bitrate * 2;
  if (peakMax != 0) p = std::max(std::min(p, peakMax), bitrate);
  return p;
}

std::uint32_t bufferFor(std::uint32_t bitrate, std::uint32_t vbvMs) {
  std::uint64_t v = static_cast<std::uint64_t>(bitrate / 8) * std::max<std::uint32_t>(vbvMs, 1) / 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFull));
}

Size outputSize(std::uint32_t w, std::uint32_t h, std::uint32_t maxWidth) {
  Size s{w, h};
  if (maxWidth != 0 && w > maxWidth) {
    s.width = maxWidth;
    s.height = static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) * maxWidth / w);
  }
  s.width &= ~1u;
  s.height &= ~1u;
  return s;
}

}  // namespace norvale::capture
