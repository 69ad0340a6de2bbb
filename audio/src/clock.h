#pragma once

#include <chrono>

#include "stop_signal.h"

namespace norvale::audio {

// Time source of the packet loop and the back-off; replaceable so that pacing can be
// exercised without sleeping.
class clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~clock() = default;
  virtual time_point now() = 0;
  // Sleeps for d, returning early when stop is raised.
  virtual void sleepFor(std::chrono::nanoseconds d, const stopSignal& stop) = 0;
};

class steadyClock final : public clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::nanoseconds d, const stopSignal& stop) override { stop.waitFor(d); }
};

}  // namespace norvale::audio
