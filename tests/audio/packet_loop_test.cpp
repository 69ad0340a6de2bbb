#include <gtest/gtest.h>

#include <vector>

#include "constants.h"
#include "fakes.h"
#include "packet_loop.h"
#include "sample_queue.h"

namespace norvale::audio {
namespace {

using namespace testing;

// Runs the loop until `packets` packets are written (then raises stop), feeding the device
// with the given script.
struct harness {
  fakeClock clk;
  stopSignal stop;
  memorySink sink{clk};
  recordingEncoder encoder;
  std::size_t packets = 0;
  std::function<void(std::size_t packet)> afterPacket;

  loopOutcome run(mixFormat fmt, drainScript script, std::size_t stopAfter) {
    fakeSource source(fmt, std::move(script));
    sink.onWrite = [this, stopAfter](std::size_t writes) {
      if (writes % 2 == 0) {
        ++packets;
        if (afterPacket) afterPacket(packets);
        if (packets == stopAfter) stop.raise();
      }
      return true;
    };
    return runPacketLoop(source, encoder, sink, clk, stop);
  }
  std::vector<std::chrono::nanoseconds> packetTimes() const {
    std::vector<std::chrono::nanoseconds> t;
    for (std::size_t i = 1; i < sink.writeTimes.size(); i += 2) t.push_back(sink.writeTimes[i]);
    return t;
  }
};

// A device that delivers `frames` frames of the given value at every drain.
drainScript steady(std::size_t frames, float value) {
  auto data = std::make_shared<std::vector<float>>(frames * 2, value);
  return [data, frames](const auto& handle) {
    handle(captureBuffer{reinterpret_cast<const std::uint8_t*>(data->data()), frames, false});
    return std::string{};
  };
}

TEST(PacketLoop, PacketKLeavesAtKTimesTwentyMilliseconds) {
  harness h;
  const auto out = h.run(stereoFloat(), nullptr, 10);
  EXPECT_EQ(out.what, loopOutcome::kind::stopped);
  const auto times = h.packetTimes();
  ASSERT_EQ(times.size(), 10u);
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], packetInterval * k) << k;
  // Polled every 2 ms in between: 9 gaps of 10 sleeps each.
  EXPECT_EQ(h.clk.sleeps, 90);
  // Every write is a length pair then a packet, flushed once per packet.
  EXPECT_EQ(h.sink.flushes, 10);
  EXPECT_EQ(h.sink.writes[0], (std::vector<std::uint8_t>{0, 3}));
}

TEST(PacketLoop, FallingBehindEncodesBackToBackWithoutSkipping) {
  harness h;
  // The third write stalls for 70 ms: packets 3, 4 and 5 are then overdue.
  h.afterPacket = [&](std::size_t n) {
    if (n == 3) h.clk.advance(std::chrono::milliseconds(70));
  };
  h.run(stereoFloat(), nullptr, 8);
  const auto times = h.packetTimes();
  ASSERT_EQ(times.size(), 8u);
  using std::chrono::milliseconds;
  const std::vector<std::chrono::nanoseconds> want = {milliseconds(0),   milliseconds(20),  milliseconds(40),
                                                      milliseconds(110), milliseconds(110), milliseconds(110),
                                                      milliseconds(120), milliseconds(140)};
  EXPECT_EQ(times, want);
  EXPECT_EQ(h.encoder.frames.size(), 8u);
}

TEST(PacketLoop, PartialAudioWaitsWhileTheDeviceDelivers) {
  harness h;
  // 10 ms of audio in the first drain only (480 frames), then nothing.
  int drains = 0;
  auto once = steady(480, 0.25f);
  const auto out = h.run(
      stereoFloat(), [&](const auto& handle) { return drains++ == 0 ? once(handle) : std::string{}; }, 4);
  EXPECT_EQ(out.what, loopOutcome::kind::stopped);
  ASSERT_EQ(h.encoder.frames.size(), 4u);
  // Packet 0 is due at once, before any drain: silence. Packet 1: the device delivered
  // less than a frame, so the packet is silence and the audio waits. Packet 2: the device
  // delivered nothing more, so the waiting audio goes out with zeros after it.
  for (float v : h.encoder.frames[0]) ASSERT_EQ(v, 0.0f);
  for (float v : h.encoder.frames[1]) ASSERT_EQ(v, 0.0f);
  for (std::size_t i = 0; i < frameValues; ++i) ASSERT_EQ(h.encoder.frames[2][i], i < 960 ? 0.25f : 0.0f) << i;
  for (float v : h.encoder.frames[3]) ASSERT_EQ(v, 0.0f);
}

TEST(SampleQueue, TakeFrame) {
  // Each step appends `add` values (numbered on from the last), takes one frame and checks
  // how many values the frame took and how many stay queued.
  struct step {
    std::size_t add;
    bool flowing;
    std::size_t wantTaken;
    std::size_t wantLeft;
  };
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"empty queue gives silence", {{0, true, 0, 0}, {0, false, 0, 0}}},
      {"audio starts once two frames are queued",
       {{1920, true, 0, 1920}, {1920, true, 1920, 1920}, {1920, true, 1920, 1920}}},
      {"the spare frame covers a late buffer",
       {{3840, true, 1920, 1920}, {960, true, 1920, 960}, {2880, true, 1920, 1920}}},
      {"running dry waits for two frames again",
       {{3840, true, 1920, 1920},
        {0, true, 1920, 0},
        {1906, true, 0, 1906},
        {1920, true, 0, 3826},
        {100, true, 1920, 2006}}},
      {"what is left goes out once the device stopped", {{1906, true, 0, 1906}, {0, false, 1906, 0}}},
      {"more than a frame after the device stopped", {{3000, false, 1920, 1080}, {0, false, 1080, 0}}},
      {"at most 200 ms stay after the frame", {{30000, true, 1920, queueCapValues}}},
      {"exactly the cap after the frame is kept", {{1920 + queueCapValues, true, 1920, queueCapValues}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sampleQueue q;
    float next = 1;
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const step& st = c.steps[s];
      std::vector<float> values(st.add);
      for (float& v : values) v = next++;
      q.append(values);
      const float first = float(next - float(q.size()));
      std::vector<float> frame(frameValues, -1.0f);
      q.takeFrame(frame, st.flowing);
      for (std::size_t i = 0; i < frameValues; ++i)
        ASSERT_EQ(frame[i], i < st.wantTaken ? first + float(i) : 0.0f) << "step " << s << " value " << i;
      EXPECT_EQ(q.size(), st.wantLeft) << "step " << s;
    }
  }
}

TEST(PacketLoop, QueueKeepsOnlyTheNewest200Milliseconds) {
  harness h;
  // One second of audio arrives in the first drain; every value tells its own index.
  std::vector<float> second(48000 * 2);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = float(i);
  int drains = 0;
  h.run(
      stereoFloat(),
      [&](const auto& handle) {
        if (drains++ == 0) handle(captureBuffer{reinterpret_cast<const std::uint8_t*>(second.data()), 48000, false});
        return std::string{};
      },
      3);
  ASSERT_EQ(h.encoder.frames.size(), 3u);
  // Packet 1 takes the oldest 1920 values, then all but the newest 19200 are dropped.
  EXPECT_EQ(h.encoder.frames[1][0], 0.0f);
  EXPECT_EQ(h.encoder.frames[1][frameValues - 1], float(frameValues - 1));
  EXPECT_EQ(h.encoder.frames[2][0], float(second.size() - queueCapValues));
  EXPECT_EQ(h.encoder.frames[2][frameValues - 1], float(second.size() - queueCapValues + frameValues - 1));
}

TEST(PacketLoop, ResamplesTheDeviceRate) {
  harness h;
  // 44.1 kHz delivered 441 frames every 10 ms (every fifth 2 ms drain) gives 48 kHz worth.
  int drains = 0;
  auto chunk = steady(441, 0.5f);
  h.run(
      stereoFloat(44100), [&](const auto& handle) { return drains++ % 5 == 0 ? chunk(handle) : std::string{}; }, 50);
  std::size_t nonZero = 0;
  for (std::size_t k = 10; k < h.encoder.frames.size(); ++k)
    for (float v : h.encoder.frames[k]) nonZero += v != 0.0f;
  // 40 packets in a steady state are (almost) completely filled.
  EXPECT_GT(nonZero, 40 * frameValues - 2 * 1920);
}

TEST(PacketLoop, Endings) {
  struct endingCase {
    const char* name;
    std::function<void(harness&, fakeSource&)> arrange;
    loopOutcome::kind want;
    std::string wantError;
    std::size_t wantPackets;
  };
  const endingCase cases[] = {
      {"stop signal before the next packet", [](harness& h, fakeSource&) { h.stop.raise(); },
       loopOutcome::kind::stopped, "", 1},
      {"write fails", [](harness& h, fakeSource&) { h.sink.onWrite = [](std::size_t) { return false; }; },
       loopOutcome::kind::stopped, "", 0},
      {"encoder fails", [](harness& h, fakeSource&) { h.encoder.failWith = -3; }, loopOutcome::kind::fatal,
       "opus encode: " + opusErrorText(-3), 0},
      {"device fails while waiting", [](harness&, fakeSource&) {}, loopOutcome::kind::deviceLost, "device vanished", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    fakeSource source(stereoFloat(), [](const auto&) { return std::string("device vanished"); });
    h.sink.onWrite = [](std::size_t) { return true; };
    c.arrange(h, source);
    const auto out = runPacketLoop(source, h.encoder, h.sink, h.clk, h.stop);
    EXPECT_EQ(out.what, c.want);
    EXPECT_EQ(out.error, c.wantError);
    EXPECT_EQ(h.sink.flushes, int(c.wantPackets));
  }
}

}  // namespace
}  // namespace norvale::audio
