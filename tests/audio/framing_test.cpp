#include <gtest/gtest.h>

#include <opus/opus.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <numbers>
#include <vector>

#include "constants.h"
#include "fakes.h"
#include "framing.h"
#include "opus_encoder.h"

namespace norvale::audio {
namespace {

using testing::fakeClock;
using testing::memorySink;

TEST(Framing, LengthIsTwoBigEndianBytesThenPacketThenFlush) {
  const struct {
    std::size_t size;
    std::uint8_t hi, lo;
  } cases[] = {{1, 0, 1}, {255, 0, 255}, {256, 1, 0}, {1500, 0x05, 0xDC}};
  for (const auto& c : cases) {
    SCOPED_TRACE("packet of " + std::to_string(c.size) + " bytes");
    fakeClock clk;
    memorySink sink(clk);
    std::vector<std::uint8_t> packet(c.size, 0x5A);
    ASSERT_TRUE(writePacket(sink, packet));
    ASSERT_EQ(sink.writes.size(), 2u) << c.size;
    EXPECT_EQ(sink.writes[0], (std::vector<std::uint8_t>{c.hi, c.lo})) << c.size;
    EXPECT_EQ(sink.writes[1], packet);
    EXPECT_EQ(sink.flushes, 1);
  }
}

TEST(Framing, FailedWriteIsReportedAndNotFlushed) {
  for (std::size_t failing : {1u, 2u}) {
    fakeClock clk;
    memorySink sink(clk);
    sink.onWrite = [failing](std::size_t n) { return n != failing; };
    const std::vector<std::uint8_t> packet(10, 1);
    EXPECT_FALSE(writePacket(sink, packet)) << failing;
    EXPECT_EQ(sink.writes.size(), failing);
    EXPECT_EQ(sink.flushes, 0);
  }
}

TEST(Framing, FdSinkWritesEverythingAndFailsOnClosedPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fdSink sink(fds[1]);
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  ASSERT_TRUE(writePacket(sink, bytes));
  std::uint8_t got[6] = {};
  ASSERT_EQ(::read(fds[0], got, sizeof got), 6);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 6), (std::vector<std::uint8_t>{0, 4, 1, 2, 3, 4}));
  ::close(fds[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writePacket(sink, bytes));
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
}

TEST(OpusErrorText, KnownAndUnknownCodes) {
  EXPECT_EQ(opusErrorText(OPUS_BAD_ARG), opus_strerror(OPUS_BAD_ARG));
  EXPECT_EQ(opusErrorText(OPUS_ALLOC_FAIL), opus_strerror(OPUS_ALLOC_FAIL));
  EXPECT_EQ(opusErrorText(-1234), "error code -1234");
}

TEST(OpusEncoder, EncodesAToneThatDecodesBack) {
  std::string err;
  auto enc = makeOpusEncoder(err);
  ASSERT_TRUE(enc) << err;
  OpusDecoder* dec = opus_decoder_create(48000, 2, nullptr);
  ASSERT_NE(dec, nullptr);
  std::vector<float> frame(frameValues);
  std::vector<std::uint8_t> packet(packetBufferBytes);
  std::vector<float> pcm(frameValues);
  double energy = 0;
  std::size_t bytes = 0;
  for (int k = 0; k < 50; ++k) {
    for (std::size_t i = 0; i < frameSamples; ++i) {
      const float v = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(k * 960 + int(i)) / 48000.0));
      frame[2 * i] = frame[2 * i + 1] = v;
    }
    const int n = enc->encode(frame, packet);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, int(packetBufferBytes));
    bytes += std::size_t(n);
    ASSERT_EQ(opus_decode_float(dec, packet.data(), n, pcm.data(), int(frameSamples), 0), int(frameSamples));
    if (k >= 10)
      for (float v : pcm) energy += double(v) * v;
  }
  opus_decoder_destroy(dec);
  // One second at roughly the 96 kbit/s asked for (12,000 bytes), and the tone survives.
  EXPECT_GT(bytes, 8000u);
  EXPECT_LT(bytes, 16000u);
  const double rms = std::sqrt(energy / double(40 * frameValues));
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05);
  // A frame of the wrong size is refused.
  std::vector<float> shortFrame(10);
  EXPECT_LT(enc->encode(shortFrame, packet), 0);
}

}  // namespace
}  // namespace norvale::audio
