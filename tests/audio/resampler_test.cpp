#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "resampler.h"

namespace norvale::audio {
namespace {

// Interleaved stereo: left = f(i), right = -f(i).
template <typename F>
std::vector<float> stereo(std::size_t frames, F f, std::size_t first = 0) {
  std::vector<float> v;
  for (std::size_t i = first; i < first + frames; ++i) {
    v.push_back(float(f(i)));
    v.push_back(-float(f(i)));
  }
  return v;
}

std::vector<float> runInPieces(unsigned rate, const std::vector<float>& all, const std::vector<std::size_t>& pieces) {
  resampler r(rate);
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t frames : pieces) {
    std::vector<float> piece(all.begin() + at * 2, all.begin() + (at + frames) * 2);
    r.process(piece, out);
    at += frames;
  }
  return out;
}

TEST(Resampler, PassesFortyEightKilohertzThrough) {
  const auto in = stereo(100, [](std::size_t i) { return 0.01 * double(i); });
  resampler r(48000);
  std::vector<float> out;
  r.process(in, out);
  EXPECT_EQ(out, in);
}

TEST(Resampler, InterpolatesLinearlyBetweenInputFrames) {
  // A ramp stays a ramp: output frame j lies at input position j * 44100 / 48000.
  const auto ramp = [](std::size_t i) { return 0.001 * double(i); };
  const auto out = runInPieces(44100, stereo(441, ramp), {441});
  ASSERT_EQ(out.size() % 2, 0u);
  for (std::size_t j = 0; j < out.size() / 2; ++j) {
    const double want = 0.001 * double(j) * 44100.0 / 48000.0;
    EXPECT_NEAR(out[2 * j], want, 1e-5) << j;
    EXPECT_NEAR(out[2 * j + 1], -want, 1e-5) << j;
  }
}

struct splitCase {
  unsigned rate;
  std::vector<std::size_t> pieces;
};

TEST(Resampler, BufferBordersAreInvisible) {
  // Cutting the input into buffers of any size gives the same output as one buffer, because
  // the last frame of each buffer is carried into the next one.
  const splitCase cases[] = {
      {44100, {441, 441, 441, 441, 441}}, {44100, {1, 2, 3, 500, 7, 1000, 1, 1, 250, 439}},
      {22050, {100, 0, 100, 1, 1004}},  // an empty buffer in between changes nothing
      {96000, {333, 333, 333, 1}},        {32000, {2205}},
  };
  const auto wave = [](std::size_t i) { return std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 44100.0); };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (auto p : c.pieces) total += p;
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.pieces.size() << " pieces");
    const auto in = stereo(total, wave);
    const auto whole = runInPieces(c.rate, in, {total});
    const auto split = runInPieces(c.rate, in, c.pieces);
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(split[i], whole[i], 1e-6) << "value " << i;
    // About rate/48000 input frames per output frame.
    const double wantFrames = double(total - 1) * 48000.0 / double(c.rate);
    EXPECT_NEAR(double(whole.size() / 2), wantFrames, 1.0 + 48000.0 / double(c.rate));
  }
}

TEST(Resampler, KeepsTheRateOverManyBuffers) {
  // Ten seconds of 10 ms buffers at 44.1 kHz yields ten seconds at 48 kHz, give or take a frame.
  resampler r(44100);
  std::vector<float> out;
  const std::vector<float> buf(441 * 2, 0.5f);
  for (int i = 0; i < 1000; ++i) r.process(buf, out);
  EXPECT_NEAR(double(out.size() / 2), 480000.0, 2.0);
}

}  // namespace
}  // namespace norvale::audio
