#include "sample_queue.h"

#include <algorithm>

#include "constants.h"

namespace norvale::audio {

void sampleQueue::takeFrame(std::span<float> frame, bool flowing) {
  if (values_.size() >= 2 * frame.size()) primed_ = true;
  std::size_t m = 0;
  if (!flowing) {
    m = std::min(values_.size(), frame.size());
  } else if (values_.size() < frame.size()) {
    primed_ = false;  // ran dry: gather a spare frame again
  } else if (primed_) {
    m = frame.size();
  }
  std::copy_n(values_.begin(), m, frame.begin());
  std::fill(frame.begin() + m, frame.end(), 0.0f);
  values_.erase(values_.begin(), values_.begin() + m);
  if (values_.empty()) primed_ = false;
  if (values_.size() > queueCapValues) values_.erase(values_.begin(), values_.end() - queueCapValues);
}

}  // namespace norvale::audio
