#include "pacing.h"

#include <thread>

namespace norvale::capture {

void SteadyLoopClock::sleepUntil(time_point t) { std::this_thread::sleep_until(t); }

bool shouldEncode(std::optional<LoopClock::time_point> lastEncode, bool must, bool isNew, bool lastActive,
                  LoopClock::time_point now) {
  using namespace std::chrono_literals;
  if (!lastEncode) return true;
  if (must || isNew) return true;
  auto since = now - *lastEncode;
  if (lastActive) return since >= 300ms;
  return since >= 2s;
}

std::chrono::nanoseconds tickInterval(unsigned fps) { return std::chrono::nanoseconds(1000000000ll / fps); }

}  // namespace norvale::capture
