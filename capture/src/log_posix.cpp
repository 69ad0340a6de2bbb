#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace norvale::capture {

void writeLine(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 18);
  line.append("norvale-capture: ").append(message).push_back('\n');
  writeLine(line);
}

}  // namespace norvale::capture
