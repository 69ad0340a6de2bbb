#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace norvale::audio {

// Interleaved 48 kHz stereo waiting to be encoded.
class sampleQueue {
 public:
  void append(const std::vector<float>& values) { values_.insert(values_.end(), values.begin(), values.end()); }
  // Fills frame from the front of the queue, zeros where audio is missing, then drops the
  // oldest values beyond the cap.
  void takeFrame(std::span<float> frame);
  std::size_t size() const { return values_.size(); }

 private:
  std::deque<float> values_;
};

}  // namespace norvale::audio
