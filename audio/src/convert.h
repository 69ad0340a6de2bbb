#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvale::audio {

enum class sampleKind { integer, floating, unsupported };

// The format a loopback device delivers: what it plays, in its own layout.
struct mixFormat {
  unsigned rate = 0;
  unsigned channels = 0;
  sampleKind kind = sampleKind::unsupported;
  unsigned bitsPerSample = 0;  // 0 when the layout is not one the converter reads
};

// One buffer handed over by a loopback device; data is only valid during the call.
struct captureBuffer {
  const std::uint8_t* data = nullptr;
  std::size_t frames = 0;
  bool silent = false;
};

// Appends the buffer as interleaved stereo floats to out: the first two channels (the
// first twice for mono), 16-bit integers scaled by 1/32768, 32-bit floats as they are,
// zeros for a silent buffer. Any other sample size appends nothing.
void convertToStereo(const mixFormat& fmt, const captureBuffer& buf, std::vector<float>& out);

}  // namespace norvale::audio
