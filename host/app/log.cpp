#include "app/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace norvale {
namespace {
std::mutex logMu;
logSinkFn logSink;
}  // namespace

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
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tmv.tm_year + 1900, tmv.tm_mon + 1,
           tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, frac);
  return buf;
}

void logLine(std::string_view msg) {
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
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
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

std::string quoteStr(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t len = utf8Len(s, i, cp);
    if (len == 0) {
      out += sfmt("\\x%02x", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += sfmt("\\x%02x", cp);
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += sfmt("\\u%04x", cp);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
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
