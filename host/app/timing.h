// Session timing constants can be shortened in test runs: the test build of deskhost
// (deskhost_testhooks) sets a scale k from NORVALE_TEST_TIMESCALE, which divides the
// disconnect, failure and grace periods. The shipped program never sets it, so the real
// values apply.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace norvale {

inline std::atomic<double>& testTimeScaleSetting() {
  static std::atomic<double> k{1.0};
  return k;
}

// Values below 1 leave the timing unchanged.
inline void setTestTimeScale(double k) { testTimeScaleSetting().store(k >= 1.0 ? k : 1.0); }

inline double testTimeScale() { return testTimeScaleSetting().load(); }

// d divided by the test build's time scale (or by k).
inline std::chrono::milliseconds scaled(std::chrono::milliseconds d, double k = testTimeScale()) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) / k));
}

}  // namespace norvale
