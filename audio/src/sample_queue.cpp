#include "sample_queue.hpp"

#include <algorithm>

#include "constants.hpp"

namespace norvale::audio {

void sampleQueue::takeFrame(std::span<float> frame, bool flowing) {
  const bool whole = values_.size() >= frame.size();
  const std::size_t m = whole || !flowing ? std::min(values_.size(), frame.size()) : 0;
  std::copy_n(values_.begin(), m, frame.begin());
  std::fill(frame.begin() + m, frame.end(), 0.0f);
  values_.erase(values_.begin(), values_.begin() + m);
  if (values_.size() > queueCapValues) values_.erase(values_.begin(), values_.end() - queueCapValues);
}

}  // namespace norvale::audio
