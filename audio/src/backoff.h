#pragma once

#include <chrono>
#include <cstdint>

namespace norvale::audio {

// Delay before re-activating the device after a loss: 300 ms more for every attempt in a
// row, at most 3000 ms; an activation that ran longer than 5 s starts the count afresh.
class backoff {
 public:
  // Counts one more attempt for an activation that ran for ranFor and returns its delay.
  std::chrono::milliseconds next(std::chrono::nanoseconds ranFor);
  std::uint64_t attempt() const { return attempt_; }

 private:
  std::uint64_t attempt_ = 0;
};

}  // namespace norvale::audio
