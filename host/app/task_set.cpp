#include "app/task_set.h"

#include <vector>

namespace norvale {

namespace {

// Tasks whose owner was destroyed on the task itself: joined when the process ends.
struct orphanage {
  std::mutex mu;
  std::vector<std::jthread> threads;
  ~orphanage() {
    std::vector<std::jthread> ts;
    {
      std::lock_guard<std::mutex> lk(mu);
      ts.swap(threads);
    }
    for (auto& t : ts)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
};

orphanage& orphans() {
  static orphanage o;
  return o;
}

}  // namespace

taskSet::~taskSet() {
  join();
  std::lock_guard<std::mutex> lk(mu_);
  if (tasks_.empty()) return;
  auto& o = orphans();
  std::lock_guard<std::mutex> olk(o.mu);
  for (auto& t : tasks_) o.threads.push_back(std::move(t.t));
  tasks_.clear();
}

void taskSet::run(std::function<void()> fn) {
  std::list<task> ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->ended->load() && it->t.get_id() != std::this_thread::get_id()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::jthread([fn = std::move(fn), flag] {
                        fn();
                        flag->store(true);
                      }),
                      flag});
  }
  // The ended tasks are joined here, outside the lock (they have nothing left to run).
}

void taskSet::join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<task> taken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->t.get_id() != self) taken.splice(taken.end(), tasks_, it);
        it = next;
      }
    }
    if (taken.empty()) return;
    for (auto& t : taken) t.t.join();
  }
}

bool taskSet::onTask() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& t : tasks_)
    if (t.t.get_id() == self) return true;
  return false;
}

size_t taskSet::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_.size();
}

}  // namespace norvale
