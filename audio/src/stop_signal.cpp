#include "stop_signal.h"

namespace norvale::audio {

void stopSignal::raise() {
  {
    std::lock_guard lock(mu_);
    if (flag_.exchange(true, std::memory_order_acq_rel)) return;
  }
  cv_.notify_all();
}

bool stopSignal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised(); });
}

}  // namespace norvale::audio
