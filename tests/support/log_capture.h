// Collects the host's log lines in a test.
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"

namespace norvale::testing {

class logCapture {
 public:
  logCapture() {
    setLogSink([this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(l);
    });
  }
  ~logCapture() { setLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  int count(const std::string& needle) {
    auto ls = lines();
    return static_cast<int>(
        std::count_if(ls.begin(), ls.end(), [&](auto& l) { return l.find(needle) != std::string::npos; }));
  }
  bool has(const std::string& needle) { return count(needle) > 0; }
  // Index of the first line containing needle, or -1.
  int index(const std::string& needle) {
    auto ls = lines();
    for (size_t i = 0; i < ls.size(); i++)
      if (ls[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace norvale::testing
