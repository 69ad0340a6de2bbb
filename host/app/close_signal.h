// A signal raised once by an owner's close; every task of the owner watches it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace norvale {

class closeSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard<std::mutex> lk(mu_);
    return raised_;
  }
  // Waits until raised or d passed; true when raised.
  template <typename Rep, typename Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return raised_; });
  }
  // The wait as a function, for components that only need to watch the signal.
  std::function<bool(std::chrono::milliseconds)> waiter() const {
    return [this](std::chrono::milliseconds d) { return waitFor(d); };
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace norvale
