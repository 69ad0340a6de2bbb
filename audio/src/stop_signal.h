#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvale::audio {

// One-shot stop request shared between the input watcher and the main loop.
// raise() may be called any number of times from any thread; only the first counts.
class stopSignal {
 public:
  void raise();
  bool raised() const { return flag_.load(std::memory_order_acquire); }
  // Waits for d or until the signal is raised; returns raised().
  bool waitFor(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace norvale::audio
