// Length-prefixed Opus frames as the audio child writes them: two bytes big-endian, then
// that many bytes (1 to 2048).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace norvale {

struct audioReadEnd {
  bool cleanEnd = false;  // end of stream at a frame border, or stopped
  std::string err;        // otherwise the reason
};

audioReadEnd readAudioFrames(const std::function<long(uint8_t*, size_t, std::string&)>& read,
                             const std::function<void(const uint8_t*, size_t)>& onPacket,
                             const std::function<bool()>& stopped);

}  // namespace norvale
