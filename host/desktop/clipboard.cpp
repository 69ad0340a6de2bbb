#include "desktop/clipboard.h"

namespace norvale {

bool cachedClipboard::readClipboard(std::string& text) {
  uint64_t seq = src_->changeCount();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (filled_ && seq != 0 && seq == seq_) {
      text = text_;
      return true;
    }
  }
  std::string t;
  if (!src_->read(t)) return false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    seq_ = seq;
    text_ = t;
    filled_ = true;
  }
  text = std::move(t);
  return true;
}

}  // namespace norvale
