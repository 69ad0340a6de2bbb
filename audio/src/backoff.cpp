#include "backoff.h"

#include <algorithm>
#include <limits>

#include "constants.h"

namespace norvale::audio {

std::chrono::milliseconds backoff::next(std::chrono::nanoseconds ranFor) {
  if (ranFor > stableRun) attempt_ = 0;
  if (attempt_ < std::numeric_limits<std::uint64_t>::max()) ++attempt_;
  // Capped before multiplying so that a long run of attempts cannot overflow.
  const std::uint64_t steps = std::min<std::uint64_t>(attempt_, backoffCap / backoffStep);
  return std::min<std::chrono::milliseconds>(backoffStep * std::int64_t(steps), backoffCap);
}

}  // namespace norvale::audio
