// The encoding loop with a replaceable clock and fake parts: pacing, idle
// skip and command handling without a display or an encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "encode_loop.h"

using namespace norvale::capture;
using namespace std::chrono_literals;

namespace {

// Moved on by the loop's sleeps and by the encodes a test makes slow, on either thread;
// never back.
class FakeClock : public LoopClock {
 public:
  std::atomic<time_point> t{time_point{} + 1000s};
  std::function<void(time_point)> onAdvance;
  time_point now() override { return t.load(); }
  void sleepUntil(time_point until) override {
    auto cur = t.load();
    while (until > cur && !t.compare_exchange_weak(cur, until)) {}
    if (onAdvance) onAdvance(t.load());
  }
  void advance(std::chrono::nanoseconds d) {
    auto cur = t.load();
    while (!t.compare_exchange_weak(cur, cur + d)) {}
  }
};

class FakeSource : public CaptureSource {
 public:
  explicit FakeSource(FakeClock& c) : clock(c) {}
  FakeClock& clock;
  std::function<bool(LoopClock::time_point)> changed = [](auto) { return false; };
  std::optional<std::string> change;
  std::uint8_t pixels[16 * 16 * 4] = {};
  bool poll() override { return changed(clock.now()); }
  // A display that reports its changes: nextChange gives the first one after a time.
  std::function<std::optional<LoopClock::time_point>(LoopClock::time_point)> nextChange;
  bool reportsChanges() const override { return static_cast<bool>(nextChange); }
  bool waitForChange(std::chrono::nanoseconds timeout) override {
    auto until = clock.now() + timeout;
    auto next = nextChange(clock.now());
    if (next && *next <= until) {
      clock.sleepUntil(*next);
      return true;
    }
    clock.sleepUntil(until);
    return false;
  }
  std::optional<std::string> sizeChange() const override { return change; }
  BgraFrame frame() override { return {pixels, 64, 16, 16, std::nullopt}; }
  void close() override { closed = true; }
  bool closed = false;
};

class FakeConverter : public FrameConverter {
 public:
  Picture p;
  std::vector<unsigned> slots;
  std::atomic<int> calls{0};
  const Picture& convert(const BgraFrame&, unsigned slot) override {
    slots.push_back(slot);
    ++calls;
    return p;
  }
};

class FakeEncoder : public VideoEncoder {
 public:
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x41, 0x9A};
  int keyframes = 0;
  std::vector<std::uint32_t> bitrates;
  std::uint32_t target = 16000000;
  bool ended = false;
  std::function<void(std::uint64_t)> onEncode;  // runs inside encode()
  void requestKeyframe() override { ++keyframes; }
  void changeBitrate(std::uint32_t b) override {
    bitrates.push_back(b);
    target = b;
  }
  std::uint32_t targetBitrate() const override { return target; }
  std::uint32_t peakBitrate() const override { return 2 * target; }
  bool ltrActive() const override { return false; }
  bool useLtr(int, const LtrSlot&) override { return false; }
  void markLtr(int, const LtrSlot&) override {}
  void confirmLtr(int, const LtrSlot&) override {}
  std::optional<EncodedUnit> encode(const Picture&, std::uint64_t n) override {
    if (onEncode) onEncode(n);
    return EncodedUnit{au, {}};
  }
  void endStreaming() override { ended = true; }
};

struct Harness {
  FakeClock clock;
  FakeSource source{clock};
  FakeConverter converter;
  FakeEncoder encoder;
  ControlState control;
  std::vector<std::vector<std::uint8_t>> written;
  AnnexBWriter writer{[this](std::span<const std::uint8_t> b) {
    written.emplace_back(b.begin(), b.end());
    return true;
  }};
  std::vector<double> submitMs;  // submission instants relative to the start
  CaptureOptions options;

  int run(std::chrono::milliseconds length) {
    auto start = clock.now();
    clock.onAdvance = [this, start, length](auto t) {
      if (t - start >= length) control.stopRequested = true;
    };
    EncodeLoop loop(source, converter, encoder, control, writer, clock, options);
    loop.onSubmit = [this, start](std::uint64_t, auto t) {
      submitMs.push_back(std::chrono::duration<double, std::milli>(t - start).count());
    };
    return loop.run();
  }
};

TEST(EncodeLoop, IdleSkipScheduleOnAStillScreen) {
  Harness h;
  h.options.fps = 25;  // ticks every 40 ms
  auto start = h.clock.now();
  // The screen changes during its first second, then stays still.
  h.source.changed = [start](auto t) { return t - start < 1000ms; };
  EXPECT_EQ(h.run(6000ms), 0);
  // Every tick of the first second is new: 0 … 960 ms, 25 pictures.
  ASSERT_EQ(h.submitMs.size(), 28u);
  for (int i = 0; i < 25; ++i) EXPECT_DOUBLE_EQ(h.submitMs[i], i * 40.0);
  // Then one picture 300 ms after the last encode (the first tick at or after 1260 ms) …
  EXPECT_DOUBLE_EQ(h.submitMs[25], 1280);
  // … and one every 2 s.
  EXPECT_DOUBLE_EQ(h.submitMs[26], 3280);
  EXPECT_DOUBLE_EQ(h.submitMs[27], 5280);
  EXPECT_TRUE(h.source.closed);
  EXPECT_TRUE(h.encoder.ended);
  // Ring slots rotate through eight pictures.
  EXPECT_EQ(h.converter.slots[7], 7u);
  EXPECT_EQ(h.converter.slots[8], 0u);
}

TEST(EncodeLoop, FirstPictureAlwaysThenTwoSecondsWhenNothingChanges) {
  Harness h;
  h.options.fps = 25;
  h.run(4500ms);
  EXPECT_EQ(h.submitMs, (std::vector<double>{0, 2000, 4000}));
}

TEST(EncodeLoop, IdleSkipOffEncodesEveryTick) {
  Harness h;
  h.options.idleSkip = false;
  h.options.fps = 10;
  h.run(1000ms);
  // The stop request comes with the tick at 1000 ms, before its picture is handed to the
  // encoder: ticks 0 … 900 ms are encoded, and every one of them is written, the last one
  // in flight included.
  ASSERT_EQ(h.submitMs.size(), 10u);
  EXPECT_DOUBLE_EQ(h.submitMs[9], 900);
  EXPECT_EQ(h.written.size(), 10u);
}

// An encode that lasts past the next tick runs beside the loop: the next picture is grabbed
// and converted while the encoder works on the one before. One that ends in time runs on
// the loop's thread.
TEST(EncodeLoop, ASlowEncodeRunsWhileTheNextPictureIsConverted) {
  Harness h;
  h.options.idleSkip = false;
  h.options.fps = 25;
  std::atomic<bool> overlapped{false};
  const auto loopThread = std::this_thread::get_id();
  std::vector<bool> onLoopThread(8);
  h.encoder.onEncode = [&](std::uint64_t n) {
    if (n < onLoopThread.size()) onLoopThread[n] = std::this_thread::get_id() == loopThread;
    if (n == 0) h.clock.advance(50ms);  // longer than the 40 ms interval
    if (n != 1) return;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (h.converter.calls.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    overlapped = h.converter.calls.load() >= 3;
  };
  EXPECT_EQ(h.run(300ms), 0);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(h.written.size(), h.submitMs.size());
  // The first knows no duration yet and runs here; the one after the slow one runs beside
  // the loop; it took no time on the loop's clock, so the rest run here again.
  EXPECT_EQ(onLoopThread, (std::vector<bool>{true, false, true, true, true, true, true, true}));
}

// A stall is not made up with pictures back to back: after an encode of 200 ms (five
// ticks), the loop takes the tick it is in and goes on from there.
TEST(EncodeLoop, MissedTicksAreNotMadeUp) {
  Harness h;
  h.options.idleSkip = false;
  h.options.fps = 25;
  h.encoder.onEncode = [&](std::uint64_t n) {
    if (n == 2) h.clock.advance(200ms);  // the picture of 80 ms ends at 280
  };
  h.run(400ms);
  EXPECT_EQ(h.submitMs, (std::vector<double>{0, 40, 80, 280, 320, 360}));
}

// An encoder error ends the run with that error, whichever thread met it; no picture is
// handed over after it.
TEST(EncodeLoop, AnEncoderErrorEndsTheRun) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "on the encode thread" : "on the loop's thread");
    Harness h;
    h.options.idleSkip = false;
    h.options.fps = 25;
    std::atomic<int> onEncodeThread{0};
    const auto loopThread = std::this_thread::get_id();
    h.encoder.onEncode = [&](std::uint64_t n) {
      if (std::this_thread::get_id() != loopThread) ++onEncodeThread;
      if (slow) h.clock.advance(50ms);  // each longer than the interval
      if (n == 3) throw std::runtime_error("encoder failed");
    };
    EXPECT_THROW(h.run(1000ms), std::runtime_error);
    EXPECT_EQ(h.written.size(), 3u);
    EXPECT_LE(h.submitMs.size(), 5u);
    EXPECT_EQ(onEncodeThread.load(), slow ? 3 : 0);
  }
}

// A display that reports its changes: a picture is taken when it is reported, never more
// than one in a tick's interval, whatever the display's own rate.
TEST(EncodeLoop, ReportedChangesAreTakenWithinTheirInterval) {
  struct tc {
    const char* name;
    double period, phase;       // the display draws at phase + k * period ms
    std::vector<double> first;  // the first submissions, ms
    size_t inASecond;           // pictures in the first second
  };
  const std::vector<tc> table = {
      {"drawn late in the interval: taken as drawn", 40, 25, {0, 25, 65, 105, 145}, 25},
      {"drawn early in the interval: taken as drawn", 40, 5, {0, 5, 45, 85, 125}, 25},
      {"drawn faster than the frame rate: one a tick", 10, 3, {0, 3, 40, 80, 120}, 25},
  };
  for (const auto& t : table) {
    Harness h;
    h.options.fps = 25;  // ticks every 40 ms
    const auto start = h.clock.now();
    auto drawnAfter = [&](LoopClock::time_point at) {  // the first drawing after `at`
      double ms = std::chrono::duration<double, std::milli>(at - start).count();
      double k = std::floor((ms - t.phase) / t.period) + 1;
      return start + std::chrono::microseconds(static_cast<long>((t.phase + std::max(k, 0.0) * t.period) * 1000));
    };
    auto lastPoll = std::make_shared<LoopClock::time_point>(start - 1ms);
    h.source.changed = [&, lastPoll](LoopClock::time_point now) {
      bool drawn = drawnAfter(*lastPoll) <= now;
      *lastPoll = now;
      return drawn;
    };
    h.source.nextChange = [&, lastPoll](LoopClock::time_point now) {
      auto d = drawnAfter(*lastPoll);
      return std::optional<LoopClock::time_point>(d <= now ? now : d);
    };
    h.run(1000ms);
    ASSERT_GE(h.submitMs.size(), t.first.size()) << t.name;
    for (size_t i = 0; i < t.first.size(); ++i)
      EXPECT_NEAR(h.submitMs[i], t.first[i], 0.01) << t.name << ", picture " << i;
    EXPECT_EQ(std::count_if(h.submitMs.begin(), h.submitMs.end(), [](double ms) { return ms < 1000; }),
              static_cast<long>(t.inASecond + 1))
        << t.name;  // the first picture and one a tick
    // A tick's picture lies between the tick before and its own: two may come close together
    // across a tick, never three within one interval.
    for (size_t i = 2; i < h.submitMs.size(); ++i)
      EXPECT_GE(h.submitMs[i] - h.submitMs[i - 2], 40.0 - 0.01) << t.name << ", picture " << i;
  }
}

TEST(EncodeLoop, CommandsAreTakenPerTick) {
  Harness h;
  h.options.fps = 25;
  auto start = h.clock.now();
  bool sent = false;
  h.clock.onAdvance = nullptr;
  h.source.changed = [&](auto t) {
    if (!sent && t - start >= 500ms) {
      sent = true;
      h.control.idrRequested = true;
      h.control.pendingBitrate = 8000000;
    }
    return false;
  };
  h.run(1000ms);
  // The "idr" arrives during the poll at 520 ms and that tick is encoded; as a forced
  // picture counts as activity, one more follows 300 ms later (840 ms).
  EXPECT_EQ(h.submitMs, (std::vector<double>{0, 520, 840}));
  EXPECT_EQ(h.encoder.keyframes, 1);
  EXPECT_EQ(h.encoder.bitrates, (std::vector<std::uint32_t>{8000000}));
}

TEST(EncodeLoop, SizeChangeEndsWithCodeThree) {
  Harness h;
  h.source.change = "X11 source size changed 1280x720→1024x768";
  EXPECT_EQ(h.run(1000ms), 3);
  EXPECT_TRUE(h.submitMs.empty());
  EXPECT_TRUE(h.encoder.ended);
}

TEST(EncodeLoop, WrittenUnitsEndWithTheDelimiter) {
  Harness h;
  h.run(100ms);
  ASSERT_FALSE(h.written.empty());
  EXPECT_EQ(h.written[0], (std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x09, 0xF0}));
}

}  // namespace
