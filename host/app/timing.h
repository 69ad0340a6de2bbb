// Test runs may shorten the session timing constants. NORVALE_TEST_TIMESCALE=k divides
// the disconnect, failure and grace periods by k; unset, the real values apply.
#pragma once
#include <chrono>
#include <cstdlib>

namespace norvale {

inline double testTimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("NORVALE_TEST_TIMESCALE");
    double k = v ? std::atof(v) : 1.0;
    return k >= 1.0 ? k : 1.0;
  }();
  return scale;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) / testTimeScale()));
}

}  // namespace norvale
