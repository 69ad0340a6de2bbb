// The audio child's output framing as the host reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "media/audio_frames.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  readAudioFrames(
      [&](uint8_t* b, size_t n, std::string&) -> long {
        size_t k = std::min(n, size - pos);
        memcpy(b, data + pos, k);
        pos += k;
        return static_cast<long>(k);
      },
      [](const uint8_t*, size_t n) {
        if (n == 0 || n > 2048) __builtin_trap();
        return std::string();
      },
      [] { return false; });
  return 0;
}
