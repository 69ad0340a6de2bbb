// The signal that wakes the session supervisor.
#pragma once
#include <condition_variable>
#include <mutex>

namespace norvale {

// Holds at most one pending wake-up; notify never waits.
class sessionChangeSignal {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> l(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // True for a change, false once closed.
  bool wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return pending_ || closed_; });
    if (closed_) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, closed_ = false;
};

}  // namespace norvale
