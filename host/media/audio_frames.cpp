#include "media/audio_frames.h"

#include "app/log.h"
#include "app/process.h"

namespace norvale {

audioReadEnd readAudioFrames(const std::function<long(uint8_t*, size_t, std::string&)>& read,
                             const std::function<void(const uint8_t*, size_t)>& onPacket,
                             const std::function<bool()>& stopped) {
  uint8_t lenBytes[2];
  uint8_t scratch[2048];
  while (!stopped()) {
    std::string err;
    if (!readFull(read, lenBytes, 2, err)) {
      if (err.empty()) return {true, ""};
      return {false, err};
    }
    unsigned len = (unsigned(lenBytes[0]) << 8) | lenBytes[1];
    if (len == 0 || len > 2048) return {false, sfmt("invalid audio packet length %u", len)};
    if (!readFull(read, scratch, len, err)) return {false, err.empty() ? "EOF" : err};
    onPacket(scratch, len);
  }
  return {true, ""};
}

}  // namespace norvale
