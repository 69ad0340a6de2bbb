#pragma once

#include <vector>

namespace norvale::audio {

// Linear-interpolation resampler from the device rate to 48 kHz for interleaved stereo.
// The last frame of each buffer is kept so that interpolation runs on across buffer
// borders without a jump.
class resampler {
 public:
  explicit resampler(unsigned inputRate);
  // Appends the resampled frames of in (interleaved stereo) to out.
  void process(const std::vector<float>& in, std::vector<float>& out);

 private:
  unsigned inputRate_;
  double step_;
  double position_ = 0.0;
  float lastLeft_ = 0.0f;
  float lastRight_ = 0.0f;
  bool haveLast_ = false;
};

}  // namespace norvale::audio
