// The statistics window behind the "[stats]" line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace norvale::capture {

using Clock = std::chrono::steady_clock;

struct StatsWindow {
  Clock::time_point start{};
  std::uint64_t units = 0;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  std::uint64_t idrUnits = 0;
  std::uint64_t idrBytes = 0;
  double latencySumMs = 0;
  double latencyMaxMs = 0;
  std::uint64_t latencyCount = 0;

  void restart(Clock::time_point at);
  void addUnit(std::uint64_t size, bool idr);
  void addLatency(Clock::duration latency);
  // When a whole second has passed since start: the line (without the
  // "norvale-capture: " prefix and line end), and the window restarts at now.
  std::optional<std::string> check(Clock::time_point now, std::uint32_t targetBitrate);
};

// The line for a window that lasted `seconds`.
std::string formatStats(const StatsWindow& w, double seconds, std::uint32_t targetBitrate);

}  // namespace norvale::capture
