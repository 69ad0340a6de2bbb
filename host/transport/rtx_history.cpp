#include "transport/rtx_history.h"

#include <algorithm>
#include <cmath>

namespace norvale {

std::chrono::milliseconds rtxHistoryFor(double rttSeconds) {
  if (!(rttSeconds > 0) || !std::isfinite(rttSeconds)) return rtxHistoryUnknown;
  double ms = 4 * std::max(rttSeconds, 0.1) * 1000 + 150;
  ms = std::clamp(ms, static_cast<double>(rtxHistoryFloor.count()), static_cast<double>(rtxHistoryCeiling.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(std::lround(ms)));
}

bool rtxHistoryChanged(std::chrono::milliseconds current, std::chrono::milliseconds next) {
  if (current.count() <= 0) return next.count() > 0;
  auto diff = current > next ? current - next : next - current;
  return diff * 4 >= current;
}

}  // namespace norvale
