// The tasks of one owner. The owner starts each task with run and joins them all in its
// close: join waits for every task but the calling thread's own, so an owner closed from
// one of its own tasks does not wait for itself; that task is joined by a later join from
// another thread, at the latest by the destructor. Tasks that have ended are joined as new
// ones start, so a long-lived owner keeps no ended threads around.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace norvale {

class taskSet {
 public:
  taskSet() = default;
  // Joins every task. Owners are built so that it never runs on one of their own tasks;
  // should it, that task is handed to the process, which joins it at exit.
  ~taskSet();
  taskSet(const taskSet&) = delete;
  taskSet& operator=(const taskSet&) = delete;

  // Starts fn on a task of its own.
  void run(std::function<void()> fn);
  // Waits for every task but the calling thread's own, also for tasks that those start
  // meanwhile. Callable any number of times and from several threads at once.
  void join();
  // The calling thread is one of the tasks.
  bool onTask() const;
  // Tasks not yet joined (for tests).
  size_t size() const;

 private:
  struct task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace norvale
