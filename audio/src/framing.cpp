#include "framing.h"

#include <unistd.h>

#include <cerrno>

namespace norvale::audio {

bool fdSink::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool writePacket(packetSink& sink, std::span<const std::uint8_t> packet) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>((packet.size() >> 8) & 0xFF),
                                  static_cast<std::uint8_t>(packet.size() & 0xFF)};
  if (!sink.write(length)) return false;
  if (!sink.write(packet)) return false;
  sink.flush();
  return true;
}

}  // namespace norvale::audio
