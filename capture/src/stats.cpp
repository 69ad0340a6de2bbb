#include "stats.h"

#include <cmath>
#include <cstdio>

namespace norvale::capture {

void StatsWindow::restart(Clock::time_point at) {
  *this = StatsWindow{};
  start = at;
}

void StatsWindow::addUnit(std::uint64_t size, bool idr) {
  ++units;
  bytes += size;
  if (size > largest) largest = size;
  if (idr) {
    ++idrUnits;
    idrBytes += size;
  }
}

void StatsWindow::addLatency(Clock::duration latency) {
  double ms = std::chrono::duration<double, std::milli>(latency).count();
  latencySumMs += ms;
  if (ms > latencyMaxMs) latencyMaxMs = ms;
  ++latencyCount;
}

std::optional<std::string> StatsWindow::check(Clock::time_point now, std::uint32_t targetBitrate) {
  if (now - start < std::chrono::seconds(1)) return std::nullopt;
  double e = std::chrono::duration<double>(now - start).count();
  std::string line = formatStats(*this, e, targetBitrate);
  restart(now);
  return line;
}

std::string formatStats(const StatsWindow& w, double e, std::uint32_t targetBitrate) {
  long long out = std::llround(8.0 * static_cast<double>(w.bytes) / e / 1000.0);
  long long fps = std::llround(static_cast<double>(w.units) / e);
  double avg = w.units ? static_cast<double>(w.bytes) / static_cast<double>(w.units) / 1024.0 : 0.0;
  double max = static_cast<double>(w.largest) / 1024.0;
  double idrKb = static_cast<double>(w.idrBytes) / 1024.0;
  char enc[64];
  if (w.latencyCount)
    std::snprintf(enc, sizeof enc, "%.1f/%.1f", w.latencySumMs / static_cast<double>(w.latencyCount), w.latencyMaxMs);
  else
    std::snprintf(enc, sizeof enc, "-");
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "[stats] out=%lldkbps fps=%lld avg=%.1fKB max=%.1fKB idr=%llu idr_kb=%.1f target=%ukbps enc_ms=%s", out,
                fps, avg, max, static_cast<unsigned long long>(w.idrUnits), idrKb, targetBitrate / 1000, enc);
  return buf;
}

}  // namespace norvale::capture
