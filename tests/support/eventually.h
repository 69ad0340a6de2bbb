// Waits for a condition that another thread or process makes true.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace norvale::testing {

// Polls cond every 10 ms until it holds or limit has passed; the last answer of cond.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace norvale::testing
