#include "messages.h"

#include <unistd.h>

#include <cerrno>

#include "constants.h"

namespace norvale::audio {

namespace {
const std::string prefix = "norvale-audio: ";
}

void logToStderr(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string mixFormatLine(const mixFormat& fmt) {
  return prefix + "mix format " + std::to_string(fmt.rate) + " Hz, " + std::to_string(fmt.channels) + " ch, " +
         (fmt.kind == sampleKind::floating ? "f32" : "pcm") + "\n";
}

std::string streamingStartedLine() {
  return prefix + "streaming started (Opus 48k stereo, " + std::to_string(bitrate) + " bps)\n";
}

std::string deviceLostLine(const std::string& error, std::int64_t delayMs, std::uint64_t attempt) {
  return prefix + "audio device lost (" + error + "); re-activating default render device in " +
         std::to_string(delayMs) + "ms (attempt " + std::to_string(attempt) + ")\n";
}

std::string stoppedLine() { return prefix + "stopped\n"; }

std::string fatalLine(const std::string& error) { return prefix + "fatal: " + error + "\n"; }

}  // namespace norvale::audio
