#include "transport/gst_reaper.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "transport/conn_checks.h"

namespace norvale {
namespace {

class reaper {
 public:
  static reaper& get() {
    // Built first so that it is destroyed after the reaper, whose last teardowns at process
    // exit still remove their connections' checks.
    sharedConnectionChecks();
    static reaper r;
    return r;
  }
  void enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return q_.empty() && !busy_; });
  }
  // At process exit: the queued teardowns run, then the task ends.
  ~reaper() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty() || stop_; });
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      lk.unlock();
      fn();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

void reapLater(std::function<void()> teardown) { reaper::get().enqueue(std::move(teardown)); }

void drainReaper(std::chrono::milliseconds limit) { reaper::get().drain(limit); }

}  // namespace norvale
