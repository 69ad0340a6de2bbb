#include "ltr.h"

namespace norvale {

bool ltrAcks::ack(uint32_t id, uint64_t device, const std::vector<uint64_t>& required) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sent_.count(id)) return false;
  auto it = acks_.find(id);
  if (it == acks_.end()) {
    it = acks_.emplace(id, std::set<uint64_t>{}).first;
    order_.push_back(id);
    while (order_.size() > maxIds) {
      uint32_t old = order_.front();
      order_.pop_front();
      acks_.erase(old);
      sent_.erase(old);
    }
    it = acks_.find(id);
    if (it == acks_.end()) return false;
  }
  it->second.insert(device);
  for (uint64_t r : required)
    if (!it->second.count(r)) return false;
  sent_.insert(id);
  return true;
}

void ltrAcks::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  acks_.clear();
  sent_.clear();
  order_.clear();
}

}  // namespace norvale
