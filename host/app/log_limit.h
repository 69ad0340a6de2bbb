// Rate limits for log lines a remote party can cause: per key (a format, a remote address),
// at most `burst` lines in each window of `every`; the first line let through after a
// window says how many were held back.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace norvale {

class logLimiter {
 public:
  using clock = std::chrono::steady_clock;
  // Keys are bounded: when `maxKeys` are held and none has a window that ended, lines of a
  // new key share one key of their own ("*").
  explicit logLimiter(std::chrono::nanoseconds every = std::chrono::seconds(10), int burst = 1, size_t maxKeys = 1024)
      : every_(every), burst_(burst < 1 ? 1 : burst), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

  // True when a line with this key may be written at `now`; `suppressed` is then the
  // number of lines with the key held back since the last one let through.
  bool allow(const std::string& key, clock::time_point now, int& suppressed);
  // The same at the current time; the returned text is "" or " (+N similar suppressed)"
  // for the caller to append to its line.
  bool allow(const std::string& key, std::string& suffix);

  size_t keys() const;

 private:
  struct window {
    clock::time_point start;
    int passed = 0;
    int dropped = 0;
  };
  std::chrono::nanoseconds every_;
  int burst_;
  size_t maxKeys_;
  mutable std::mutex mu_;
  std::map<std::string, window> windows_;
};

// " (+N similar suppressed)" for N above 0, else "".
std::string suppressedSuffix(int n);

}  // namespace norvale
