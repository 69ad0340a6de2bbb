// LTR acknowledgement bookkeeping (recovery policy and metadata come with the video path).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace norvale {

class ltrAcks {
 public:
  static constexpr size_t maxIds = 32;
  // Records device's acknowledgement of id; true exactly once, when every required
  // device has acknowledged it.
  bool ack(uint32_t id, uint64_t device, const std::vector<uint64_t>& required);
  void reset();

 private:
  std::mutex mu_;
  std::map<uint32_t, std::set<uint64_t>> acks_;
  std::set<uint32_t> sent_;
  std::deque<uint32_t> order_;
};

}  // namespace norvale
