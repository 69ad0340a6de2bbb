#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "convert.h"

namespace norvale::audio {
namespace {

template <typename T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct convertCase {
  const char* name;
  mixFormat fmt;
  std::vector<std::uint8_t> data;
  std::size_t frames;
  bool silent;
  std::vector<float> want;
};

std::vector<convertCase> cases() {
  const std::vector<float> f2 = {0.5f, -0.25f, 1.0f, -1.0f};
  const std::vector<float> f6 = {0.1f, 0.2f, 9, 9, 9, 9, 0.3f, 0.4f, 9, 9, 9, 9};
  const std::vector<std::int16_t> i2 = {16384, -32768, 32767, 0};
  const std::vector<std::int16_t> i1 = {-16384, 8192};
  return {
      {"float32 stereo", {48000, 2, sampleKind::floating, 32}, bytesOf(f2), 2, false, {0.5f, -0.25f, 1.0f, -1.0f}},
      {"float32 mono doubles the channel",
       {48000, 1, sampleKind::floating, 32},
       bytesOf(f2),
       4,
       false,
       {0.5f, 0.5f, -0.25f, -0.25f, 1.0f, 1.0f, -1.0f, -1.0f}},
      {"float32 six channels keeps the first two",
       {48000, 6, sampleKind::floating, 32},
       bytesOf(f6),
       2,
       false,
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {"int16 stereo scaled by 1/32768",
       {44100, 2, sampleKind::integer, 16},
       bytesOf(i2),
       2,
       false,
       {0.5f, -1.0f, 32767.0f / 32768.0f, 0.0f}},
      {"int16 zero channels read as mono",
       {44100, 0, sampleKind::integer, 16},
       bytesOf(i1),
       2,
       false,
       {-0.5f, -0.5f, 0.25f, 0.25f}},
      {"silent buffer gives zeros for every frame",
       {48000, 6, sampleKind::floating, 32},
       {},
       3,
       true,
       {0, 0, 0, 0, 0, 0}},
      {"24-bit integers give nothing",
       {48000, 2, sampleKind::integer, 24},
       std::vector<std::uint8_t>(12, 7),
       2,
       false,
       {}},
      {"32-bit integers give nothing", {48000, 2, sampleKind::integer, 32}, bytesOf(f2), 2, false, {}},
      {"64-bit floats give nothing", {48000, 1, sampleKind::floating, 64}, bytesOf(f2), 2, false, {}},
      {"16-bit float gives nothing", {48000, 2, sampleKind::floating, 16}, bytesOf(i2), 2, false, {}},
  };
}

TEST(Convert, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {42.0f};  // appended to, never replaced
    convertToStereo(c.fmt, {c.data.data(), c.frames, c.silent}, out);
    ASSERT_EQ(out.size(), c.want.size() + 1);
    EXPECT_EQ(out[0], 42.0f);
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(out[i + 1], c.want[i]) << "value " << i;
  }
}

TEST(Convert, ReadsUnalignedBuffers) {
  const std::vector<float> f = {0.75f, -0.5f};
  std::vector<std::uint8_t> b(1 + sizeof(float) * 2);
  std::memcpy(b.data() + 1, f.data(), sizeof(float) * 2);
  std::vector<float> out;
  convertToStereo({48000, 2, sampleKind::floating, 32}, {b.data() + 1, 1, false}, out);
  EXPECT_EQ(out, (std::vector<float>{0.75f, -0.5f}));
}

}  // namespace
}  // namespace norvale::audio
