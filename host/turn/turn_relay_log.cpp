#include "turn/turn_relay_log.h"

#include <cstdarg>
#include <vector>

#include "app/log.h"

namespace norvale {

void turnLogger::emit(const char* level, const std::string& key, const std::string& msg) {
  std::string_view lv = level;
  logLevel l = lv == "error"  ? logLevel::error
               : lv == "warn" ? logLevel::warn
               : lv == "info" ? logLevel::info
                              : logLevel::debug;
  if (!logEnabled(l)) return;
  int suppressed = 0;
  if (l != logLevel::debug && !limiter_->allow(scope_ + "|" + key, now(), suppressed)) return;
  logAt(l, "norvale-turn: " + scope_ + " " + level + ": " + msg + suppressedSuffix(suppressed));
}

namespace {
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  vsnprintf(buf.data(), buf.size(), fmt, ap);
  return std::string(buf.data(), static_cast<size_t>(n));
}
}  // namespace

#define NORVALE_TURN_LOGF(name, level)          \
  void turnLogger::name(const char* fmt, ...) { \
    va_list ap;                                 \
    va_start(ap, fmt);                          \
    std::string msg = vformat(fmt, ap);         \
    va_end(ap);                                 \
    emit(level, fmt, msg);                      \
  }
NORVALE_TURN_LOGF(infof, "info")
NORVALE_TURN_LOGF(warnf, "warn")
NORVALE_TURN_LOGF(errorf, "error")
#undef NORVALE_TURN_LOGF

}  // namespace norvale
