#include "app/log_limit.h"

#include "app/log.h"

namespace norvale {

bool logLimiter::allow(const std::string& key, clock::time_point now, int& suppressed) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= maxKeys_)
      std::erase_if(windows_, [&](const auto& w) { return now - w.second.start >= every_; });
    // Still full: the new key shares the overflow key's window (one key above the bound).
    const std::string& k = windows_.size() >= maxKeys_ ? std::string("*") : key;
    it = windows_.try_emplace(k, window{now, 0, 0}).first;
  }
  window& w = it->second;
  if (now - w.start >= every_) {
    w.start = now;
    w.passed = 0;
  }
  if (w.passed >= burst_) {
    w.dropped++;
    return false;
  }
  w.passed++;
  suppressed = w.dropped;
  w.dropped = 0;
  return true;
}

bool logLimiter::allow(const std::string& key, std::string& suffix) {
  int n = 0;
  bool ok = allow(key, clock::now(), n);
  suffix = ok ? suppressedSuffix(n) : "";
  return ok;
}

size_t logLimiter::keys() const {
  std::lock_guard<std::mutex> lk(mu_);
  return windows_.size();
}

std::string suppressedSuffix(int n) { return n > 0 ? sfmt(" (+%d similar suppressed)", n) : ""; }

}  // namespace norvale
