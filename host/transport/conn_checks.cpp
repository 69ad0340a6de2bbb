#include "transport/conn_checks.h"

#include <vector>

namespace norvale {

connectionChecks::~connectionChecks() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

uint64_t connectionChecks::add(std::function<void()> check) {
  std::thread ended;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = ++nextID_;
    checks_[id] = std::make_shared<std::function<void()>>(std::move(check));
    if (!running_ && !stop_) {
      // A task that saw the list empty has left its loop: it is joined outside the lock.
      ended = std::move(thread_);
      running_ = true;
      thread_ = std::thread([this, g = ++generation_] { loop(g); });
    }
  }
  if (ended.joinable()) ended.join();
  return id;
}

void connectionChecks::remove(uint64_t id) {
  std::unique_lock<std::mutex> lk(mu_);
  if (checks_.erase(id) == 0 && busy_ != id) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return busy_ != id; });
  // (The task may have seen the list empty first and left by itself: it is joined all the
  // same.)
  if (!checks_.empty() || busy_ != 0 || !thread_.joinable()) return;
  // The last check is gone and none runs: the task calls nothing more, so it is joined
  // here. A new add meanwhile starts a task of its own.
  std::thread ended = std::move(thread_);
  running_ = false;
  ++generation_;
  lk.unlock();
  cv_.notify_all();
  if (ended.joinable()) ended.join();
}

size_t connectionChecks::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return checks_.size();
}

bool connectionChecks::running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

void connectionChecks::loop(uint64_t generation) {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(mu_);
  auto next = clock::now() + period_;
  for (;;) {
    auto leave = [&] { return stop_ || checks_.empty() || generation_ != generation; };
    cv_.wait_until(lk, next, leave);
    if (leave()) {
      if (generation_ == generation) running_ = false;
      return;
    }
    auto now = clock::now();
    if (now < next) continue;
    next += period_;
    if (next <= now) next = now + period_;  // late (a slow check): no burst of catch-up rounds
    std::vector<uint64_t> ids;
    ids.reserve(checks_.size());
    for (auto& [id, fn] : checks_) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = checks_.find(id);
      if (it == checks_.end()) continue;
      auto fn = it->second;
      busy_ = id;
      lk.unlock();
      (*fn)();
      fn.reset();
      lk.lock();
      busy_ = 0;
      cv_.notify_all();
      if (stop_) break;
    }
  }
}

bool connectionChecks::holdsTask() const {
  std::lock_guard<std::mutex> lk(mu_);
  return thread_.joinable();
}

connectionChecks& sharedConnectionChecks() {
  static connectionChecks checks(std::chrono::milliseconds(200));
  return checks;
}

}  // namespace norvale
