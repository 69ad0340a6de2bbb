#include "turn/turn_relay_log.h"

#include <cstdarg>
#include <vector>

#include "app/log.h"

namespace norvale {

bool logLimiter::allow(const std::string& key, clock::time_point now, int& suppressed) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < every_) {
    dropped_[key]++;
    return false;
  }
  suppressed = 0;
  if (auto d = dropped_.find(key); d != dropped_.end()) {
    suppressed = d->second;
    dropped_.erase(d);
  }
  last_[key] = now;
  return true;
}

void turnLogger::emit(const char* level, const std::string& key, const std::string& msg) {
  int suppressed = 0;
  if (!limiter_->allow(scope_ + "|" + key, now(), suppressed)) return;
  std::string line = "norvale-turn: " + scope_ + " " + level + ": " + msg;
  if (suppressed > 0) line += sfmt(" (+%d similar suppressed)", suppressed);
  logLine(line);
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

#define NORVALE_TURN_LOGF(name, level)         \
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
