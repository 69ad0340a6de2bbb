// Rate-control limits derived from the mean bitrate.
#pragma once

#include <cstdint>

namespace norvale::capture {

// Peak bitrate for a mean bitrate: twice the mean (saturating), bounded by
// peakMax when it is not 0, never below the mean.
std::uint32_t peakFor(std::uint32_t bitrate, std::uint32_t peakMax);
// Bytes the mean bitrate delivers in vbvMs milliseconds (0 counts as 1).
std::uint32_t bufferFor(std::uint32_t bitrate, std::uint32_t vbvMs);

// Encoded picture size for a source size: at most maxWidth wide (0: no limit),
// never enlarged, both sides even.
struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
Size outputSize(std::uint32_t width, std::uint32_t height, std::uint32_t maxWidth);

}  // namespace norvale::capture
