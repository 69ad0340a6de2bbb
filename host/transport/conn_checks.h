// One task that runs the periodic checks of every open connection (the device's traffic,
// the ICE path), instead of one thread per connection.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace norvale {

// Calls each added check once a period, one after another on its own task. The task
// starts with the first check and ends when the last one is removed: that remove joins it,
// unless it comes from a check (or while another check's last call runs), in which case the
// next add or the owner's destructor does. A check must not block: a slow one delays the
// others.
// Lock order: a caller's own lock may be held around add and remove (mu_ comes after it);
// mu_ is never held while a check runs.
class connectionChecks {
 public:
  explicit connectionChecks(std::chrono::milliseconds period) : period_(period) {}
  ~connectionChecks();
  connectionChecks(const connectionChecks&) = delete;
  connectionChecks& operator=(const connectionChecks&) = delete;

  // Adds a check; its first call comes one period later. Returns its id (never 0).
  uint64_t add(std::function<void()> check);
  // Removes a check. Once it returns the check is not running and never runs again,
  // except when called from a check itself: it then returns at once and the running call
  // is the last. Unknown ids and repeated calls are ignored.
  void remove(uint64_t id);

  // For tests.
  size_t size() const;
  bool running() const;
  // A task is held, running or ended but not yet joined.
  bool holdsTask() const;

 private:
  void loop(uint64_t generation);

  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> checks_;
  uint64_t nextID_ = 0;
  uint64_t busy_ = 0;        // the check being called, 0 for none
  uint64_t generation_ = 0;  // of the current task; a task whose number is not it leaves
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The process's checks for webrtcbin connections, every 200 ms.
connectionChecks& sharedConnectionChecks();

}  // namespace norvale
