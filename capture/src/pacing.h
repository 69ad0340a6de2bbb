// Picture pacing and the idle-skip rule of the encoding loop.
#pragma once

#include <chrono>
#include <optional>

namespace norvale::capture {

// The time source of the loop; tests replace it.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual void sleepUntil(time_point t) = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(time_point t) override;
};

// Whether a picture tick is encoded: the first picture, a forced one, a new
// one, one 300 ms after activity, and one every 2 s on a still screen.
bool shouldEncode(std::optional<LoopClock::time_point> lastEncode, bool must, bool isNew, bool lastActive,
                  LoopClock::time_point now);

// 1 / fps seconds, truncated to whole nanoseconds.
std::chrono::nanoseconds tickInterval(unsigned fps);

}  // namespace norvale::capture
