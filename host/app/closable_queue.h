// A bounded hand-off between tasks that its owner closes once: producers wait for room
// (or drop the oldest item), consumers wait for an item, and close wakes both for good.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace norvale {

template <typename T>
class closableQueue {
 public:
  enum class pushResult { queued, full, closed };

  // A wait long enough to stand for "until there is room or the queue closes".
  static constexpr std::chrono::nanoseconds forever = std::chrono::hours(24 * 365);

  explicit closableQueue(size_t capacity) : cap_(capacity > 0 ? capacity : 1) {}
  closableQueue(const closableQueue&) = delete;
  closableQueue& operator=(const closableQueue&) = delete;

  // Queues v when there is room, waiting at most wait for it. v is moved from only when it
  // was queued; after full or closed the caller still has it. waited, when given, gets
  // whether the call had to wait for room.
  pushResult push(T&& v, std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero(), bool* waited = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (waited) *waited = !closed_ && items_.size() >= cap_;
    if (!closed_ && items_.size() >= cap_ && wait > std::chrono::nanoseconds::zero()) {
      if (wait >= forever)
        roomCv_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
      else
        roomCv_.wait_for(lk, wait, [&] { return closed_ || items_.size() < cap_; });
    }
    if (closed_) return pushResult::closed;
    if (items_.size() >= cap_) return pushResult::full;
    items_.push_back(std::move(v));
    lk.unlock();
    itemCv_.notify_all();
    return pushResult::queued;
  }

  // Queues v at once, dropping the oldest item when the queue is full; false once closed.
  // dropped, when given, gets whether an item was dropped.
  bool pushDropOldest(T&& v, bool* dropped = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (dropped) *dropped = false;
    if (closed_) return false;
    if (items_.size() >= cap_) {
      items_.pop_front();
      if (dropped) *dropped = true;
    }
    items_.push_back(std::move(v));
    lk.unlock();
    itemCv_.notify_all();
    return true;
  }

  // The oldest item, waiting until there is one; none once the queue is closed.
  std::optional<T> pop() { return popFor(forever); }

  // The oldest item, waiting at most wait; none after the wait or once closed.
  std::optional<T> popFor(std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lk(mu_);
    if (wait >= forever)
      itemCv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    else
      itemCv_.wait_for(lk, wait, [&] { return closed_ || !items_.empty(); });
    return takeFront(lk);
  }

  // The oldest item without waiting; none when empty or closed.
  std::optional<T> tryPop() {
    std::unique_lock<std::mutex> lk(mu_);
    return takeFront(lk);
  }

  // The oldest item that pred accepts, without waiting; none when there is none or closed.
  template <typename Pred>
  std::optional<T> tryPopFirst(Pred pred) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return std::nullopt;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!pred(*it)) continue;
      std::optional<T> v(std::move(*it));
      items_.erase(it);
      lk.unlock();
      roomCv_.notify_all();
      return v;
    }
    return std::nullopt;
  }

  // Whether a queued item satisfies pred (pred runs under the queue's lock).
  template <typename Pred>
  bool any(Pred pred) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& v : items_)
      if (pred(v)) return true;
    return false;
  }

  // Takes every queued item out, without closing.
  std::deque<T> takeAll() {
    std::deque<T> out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out.swap(items_);
    }
    roomCv_.notify_all();
    return out;
  }

  // Removes the queued items equal to v; true when there was one.
  bool remove(const T& v) {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(mu_);
      n = std::erase(items_, v);
    }
    if (n > 0) roomCv_.notify_all();
    return n > 0;
  }

  // Closes the queue: every waiting producer and consumer returns, and later calls find it
  // closed. The items still queued are taken out and returned (the first close only), for
  // owners that must answer them; others just drop them. Idempotent.
  std::deque<T> close() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return dropped;
      closed_ = true;
      dropped.swap(items_);
    }
    roomCv_.notify_all();
    itemCv_.notify_all();
    return dropped;
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeFront(std::unique_lock<std::mutex>& lk) {
    if (closed_ || items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    roomCv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable roomCv_, itemCv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace norvale
