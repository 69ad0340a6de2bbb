#include "app/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace norvale {
namespace {
std::atomic<int> level{static_cast<int>(logLevel::info)};
std::mutex logMu;  // guards the three below; held across a log write so lines stay whole
logSinkFn logSink;
int rotatedFd = -1;  // standard error when it is a log file this process turns over
std::string rotatedPath;
logRotation rotation;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// NAME.1 ... NAME.keep: the oldest goes, the others move one up, and a copy of what `fd`
// holds becomes NAME.1; then the file is cut to nothing.
void turnOver(int fd, const std::string& path, const logRotation& r) {
  for (int i = r.keep - 1; i >= 1; i--)
    ::rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
  // The writers' descriptors are write-only: the file is read through its name, which
  // stays on it (it is never renamed).
  int in = r.keep >= 1 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  int out = in >= 0 ? ::open((path + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (out >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(out, buf, static_cast<size_t>(n))) break;
    }
    ::close(out);
  }
  if (in >= 0) ::close(in);
  (void)!::ftruncate(fd, 0);
}

// One line onto a log file opened for appending, turning the file over first when the
// line would take it past the limit. Other processes appending to the same file take the
// same lock.
bool writeRotated(int fd, const std::string& path, std::string_view line, const logRotation& r) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + line.size() > r.maxBytes)
    turnOver(fd, path, r);
  bool ok = writeAll(fd, line.data(), line.size());
  ::flock(fd, LOCK_UN);
  return ok;
}
}  // namespace

void setLogLevel(logLevel l) { level.store(static_cast<int>(l)); }
logLevel currentLogLevel() { return static_cast<logLevel>(level.load()); }
bool logEnabled(logLevel l) { return static_cast<int>(l) <= level.load(); }

bool parseLogLevel(std::string_view text, logLevel& out) {
  static const std::pair<const char*, logLevel> names[] = {
      {"error", logLevel::error}, {"warn", logLevel::warn}, {"info", logLevel::info}, {"debug", logLevel::debug}};
  for (auto& [name, l] : names)
    if (text == name) {
      out = l;
      return true;
    }
  return false;
}

std::string logStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec, frac);
  return buf;
}

void logLine(std::string_view msg) { logAt(logLevel::info, msg); }

void logAt(logLevel l, std::string_view msg) {
  if (!logEnabled(l)) return;
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  logSinkFn sink;
  {
    std::lock_guard<std::mutex> lk(logMu);
    sink = logSink;
  }
  if (sink) {
    sink(line);
    return;
  }
  // One write per line keeps lines whole when several tasks log at once.
  std::lock_guard<std::mutex> lk(logMu);
  if (rotatedFd >= 0) {
    writeRotated(rotatedFd, rotatedPath, line, rotation);
    return;
  }
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

bool appendRotatedLog(const std::string& path, std::string_view line, const logRotation& r) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeRotated(fd, path, line, r);
  ::close(fd);
  return ok;
}

std::string logToFile(const std::string& path, const logRotation& r) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + strerror(errno);
  fflush(stderr);
  std::lock_guard<std::mutex> lk(logMu);
  if (::dup2(fd, 2) < 0) {
    std::string e = "dup2 " + path + ": " + strerror(errno);
    ::close(fd);
    return e;
  }
  ::close(fd);
  rotatedFd = 2;
  rotatedPath = path;
  rotation = r;
  return "";
}

void adoptStderrLogFile(const logRotation& r) {
  struct stat st;
  int flags = ::fcntl(2, F_GETFL);
  if (::fstat(2, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || !(flags & O_APPEND)) return;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/fd/2", buf, sizeof buf - 1);
  if (n <= 0) return;
  std::string path(buf, static_cast<size_t>(n));
  struct stat named;
  // The name must still lead to the same file (not one deleted or replaced since).
  if (path[0] != '/' || ::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)
    return;
  std::lock_guard<std::mutex> lk(logMu);
  rotatedFd = 2;
  rotatedPath = path;
  rotation = r;
}

void setLogSink(logSinkFn sink) {
  std::lock_guard<std::mutex> lk(logMu);
  logSink = std::move(sink);
}

std::string sfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, n);
  }
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap2);
  va_end(ap2);
  out.resize(n);
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const uint32_t minCp[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minCp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

namespace {
// The quoted form of the character at s[i] (its length in `len`), without the quotes.
void quoteChar(std::string& out, std::string_view s, size_t i, size_t& len) {
  uint32_t cp = 0;
  len = utf8Len(s, i, cp);
  if (len == 0) {
    out += sfmt("\\x%02x", static_cast<unsigned char>(s[i]));
    len = 1;
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    default:
      if (cp < 0x20 || cp == 0x7F) {
        out += sfmt("\\x%02x", cp);
      } else if (cp >= 0x80 && cp < 0xA0) {
        out += sfmt("\\u%04x", cp);
      } else {
        out.append(s.substr(i, len));
      }
  }
}
}  // namespace

std::string quoteStr(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < s.size(); i += len) quoteChar(out, s, i, len);
  out += '"';
  return out;
}

std::string peerText(std::string_view s, size_t max) {
  std::string out = "\"";
  size_t i = 0;
  for (size_t len = 0; i < s.size() && out.size() < max; i += len) quoteChar(out, s, i, len);
  if (i < s.size())
    out += sfmt("…\" (%zu bytes)", s.size());
  else
    out += '"';
  return out;
}

std::string durStr(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit, int digits) {
    // v / unit with the fraction, trailing zeros trimmed.
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      std::string f = std::to_string(rem);
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = frac(u, 1000, 3) + "µs";
  } else if (u < 1000000000ULL) {
    out = frac(u, 1000000, 6) + "ms";
  } else {
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    if (hours) out += std::to_string(hours) + "h";
    if (hours || mins) out += std::to_string(mins) + "m";
    out += frac(secsNs, 1000000000ULL, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string durStrMs(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t ms = ns >= 0 ? (ns + 500000) / 1000000 : -((-ns + 500000) / 1000000);
  return durStr(std::chrono::milliseconds(ms));
}

}  // namespace norvale
