#include "convert.h"

#include <cstring>

namespace norvale::audio {

namespace {

template <typename Sample, typename Scale>
void copyFirstTwo(const captureBuffer& buf, unsigned ch, Scale scale, std::vector<float>& out) {
  const std::size_t stride = ch * sizeof(Sample);
  const std::size_t rightOffset = ch >= 2 ? sizeof(Sample) : 0;
  out.reserve(out.size() + buf.frames * 2);
  for (std::size_t i = 0; i < buf.frames; ++i) {
    const std::uint8_t* frame = buf.data + i * stride;
    Sample l, r;
    std::memcpy(&l, frame, sizeof l);
    std::memcpy(&r, frame + rightOffset, sizeof r);
    out.push_back(scale(l));
    out.push_back(scale(r));
  }
}

}  // namespace

void convertToStereo(const mixFormat& fmt, const captureBuffer& buf, std::vector<float>& out) {
  if (buf.silent) {
    out.insert(out.end(), buf.frames * 2, 0.0f);
    return;
  }
  if (buf.data == nullptr) return;
  const unsigned ch = fmt.channels == 0 ? 1 : fmt.channels;
  if (fmt.kind == sampleKind::floating && fmt.bitsPerSample == 32) {
    copyFirstTwo<float>(
        buf, ch, [](float v) { return v; }, out);
  } else if (fmt.kind == sampleKind::integer && fmt.bitsPerSample == 16) {
    copyFirstTwo<std::int16_t>(
        buf, ch, [](std::int16_t v) { return float(v) / 32768.0f; }, out);
  }
}

}  // namespace norvale::audio
