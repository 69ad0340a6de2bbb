#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace norvale::audio {

// Interleaved 48 kHz stereo waiting to be encoded.
//
// Device buffers do not line up with the 20 ms packet clock, and they arrive with some
// jitter. Cutting a frame short with zeros whenever a buffer is a little late would put a
// click into every such packet, so while the device is delivering (flowing) frames are
// only taken whole: after the queue ran dry, audio resumes once two frames are queued, so
// that one frame of spare audio covers late buffers; a packet that finds less than a frame
// is silence and the audio waits. Once the device stops delivering, what is left goes out
// with zeros after it.
class sampleQueue {
 public:
  void append(const std::vector<float>& values) { values_.insert(values_.end(), values.begin(), values.end()); }
  // Fills frame from the front of the queue (zeros where nothing is taken), then drops the
  // oldest values beyond the cap.
  void takeFrame(std::span<float> frame, bool flowing);
  std::size_t size() const { return values_.size(); }

 private:
  std::deque<float> values_;
  bool primed_ = false;  // a spare frame was gathered since the queue last ran dry
};

}  // namespace norvale::audio
