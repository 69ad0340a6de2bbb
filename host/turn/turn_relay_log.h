// The relay's own log: every line carries "norvale-turn: ", a scope and a level. Warnings
// and errors that repeat are let through once per 10 s per scope and format; the next
// line after the window says how many were held back.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/log_limit.h"

namespace norvale {

class turnLogger {
 public:
  turnLogger(std::string scope, std::shared_ptr<logLimiter> limiter)
      : scope_(std::move(scope)), limiter_(std::move(limiter)) {}
  // Trace and debug output are diagnostics: written, unlimited, at the debug level only.
  void trace(const std::string& msg) { emit("trace", msg, msg); }
  void debug(const std::string& msg) { emit("debug", msg, msg); }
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
