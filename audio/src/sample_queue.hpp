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
  // Fills frame from the front of the queue, then drops the oldest values beyond the cap.
  //
  // While the device is still delivering (flowing), a frame is only taken whole: with less
  // than a frame queued the packet is silence and the partial audio waits for the rest, so
  // that late audio is delayed instead of being cut by zeros. Once the device has stopped
  // delivering, what is left is sent with zeros after it.
  void takeFrame(std::span<float> frame, bool flowing);
  std::size_t size() const { return values_.size(); }

 private:
  std::deque<float> values_;
};

}  // namespace norvale::audio
