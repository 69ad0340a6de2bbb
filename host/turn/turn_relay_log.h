// The relay's own log: every line carries "norvale-turn: ", a scope and a level. Warnings
// and errors that repeat are let through once per 10 s per scope and format; the next
// line after the window says how many were held back.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace norvale {

class logLimiter {
 public:
  using clock = std::chrono::steady_clock;
  explicit logLimiter(std::chrono::nanoseconds every = std::chrono::seconds(10)) : every_(every) {}
  // True when a line with this key may be written at `now`; `suppressed` is then the
  // number of lines with the key held back since the last one let through.
  bool allow(const std::string& key, clock::time_point now, int& suppressed);

 private:
  std::chrono::nanoseconds every_;
  std::mutex mu_;
  std::map<std::string, clock::time_point> last_;
  std::map<std::string, int> dropped_;
};

class turnLogger {
 public:
  turnLogger(std::string scope, std::shared_ptr<logLimiter> limiter)
      : scope_(std::move(scope)), limiter_(std::move(limiter)) {}
  // Trace and debug output is discarded.
  void trace(const std::string&) {}
  void debug(const std::string&) {}
  void info(const std::string& msg) { emit("info", msg, msg); }
  void warn(const std::string& msg) { emit("warn", msg, msg); }
  void error(const std::string& msg) { emit("error", msg, msg); }
  // The formatted variants share one window per format text.
  void infof(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void warnf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void errorf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // For tests: the time the limiter is asked at.
  std::function<logLimiter::clock::time_point()> now = [] { return logLimiter::clock::now(); };

 private:
  void emit(const char* level, const std::string& key, const std::string& msg);
  std::string scope_;
  std::shared_ptr<logLimiter> limiter_;
};

class turnLoggerFactory {
 public:
  explicit turnLoggerFactory(std::shared_ptr<logLimiter> limiter) : limiter_(std::move(limiter)) {}
  std::shared_ptr<turnLogger> NewLogger(const std::string& scope) {
    return std::make_shared<turnLogger>(scope, limiter_);
  }

 private:
  std::shared_ptr<logLimiter> limiter_;
};

}  // namespace norvale
