#include "resampler.h"

#include <cmath>
#include <cstddef>

#include "constants.h"

namespace norvale::audio {

resampler::resampler(unsigned inputRate) : inputRate_(inputRate), step_(double(inputRate) / double(sampleRate)) {}

void resampler::process(const std::vector<float>& in, std::vector<float>& out) {
  if (inputRate_ == sampleRate) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  const std::size_t frames = in.size() / 2;
  // An empty buffer has no last frame to remember and must not move the position.
  if (frames == 0) return;

  // Virtual sequence: the remembered frame (if any) followed by this buffer's frames.
  const std::size_t offset = haveLast_ ? 1 : 0;
  const std::size_t g = frames + offset;
  auto at = [&](std::size_t j, int side) -> float {
    if (j < offset) return side == 0 ? lastLeft_ : lastRight_;
    return in[(j - offset) * 2 + side];
  };
  while (double(g) > position_ + 1.0) {
    const auto i = static_cast<std::size_t>(std::floor(position_));
    const float frac = float(position_ - double(i));
    for (int side = 0; side < 2; ++side) {
      const float a = at(i, side);
      const float b = at(i + 1, side);
      out.push_back(a + (b - a) * frac);
    }
    position_ += step_;
  }
  position_ -= double(g - 1);
  lastLeft_ = in[(frames - 1) * 2];
  lastRight_ = in[(frames - 1) * 2 + 1];
  haveLast_ = true;
}

}  // namespace norvale::audio
