#pragma once

// Stand-ins for the clock, the device, the encoder and the output, so that the loops can be
// driven without a sound server and without sleeping.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "framing.h"
#include "loopback.h"
#include "opus_encoder.h"

namespace norvale::audio::testing {

using namespace std::chrono_literals;

class fakeClock final : public clock {
 public:
  time_point now() override { return now_; }
  void sleepFor(std::chrono::nanoseconds d, const stopSignal& stop) override {
    ++sleeps;
    if (!stop.raised()) now_ += d;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::nanoseconds sinceStart() const { return now_ - time_point{}; }

  int sleeps = 0;

 private:
  time_point now_{};
};

using drainScript = std::function<std::string(const std::function<void(const captureBuffer&)>&)>;

class fakeSource final : public loopbackSource {
 public:
  fakeSource(mixFormat fmt, drainScript script) : fmt_(fmt), script_(std::move(script)) {}
  mixFormat format() const override { return fmt_; }
  std::string start() override { return startError; }
  std::string drain(const std::function<void(const captureBuffer&)>& handle) override {
    return script_ ? script_(handle) : std::string{};
  }
  void stop() override { ++stops; }

  std::string startError;
  int stops = 0;

 private:
  mixFormat fmt_;
  drainScript script_;
};

// Keeps every frame it is given and answers with a 3-byte packet.
class recordingEncoder final : public frameEncoder {
 public:
  int encode(std::span<const float> frame, std::span<std::uint8_t> packet) override {
    frames.emplace_back(frame.begin(), frame.end());
    if (failWith != 0) return failWith;
    packet[0] = 0xAB;
    packet[1] = std::uint8_t(frames.size());
    packet[2] = 0xCD;
    return 3;
  }
  std::vector<std::vector<float>> frames;
  int failWith = 0;
};

// Records every write with the clock's time; onWrite may advance the clock, raise the stop
// signal or make the write fail.
class memorySink final : public packetSink {
 public:
  explicit memorySink(fakeClock& clk) : clk_(clk) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    writes.emplace_back(bytes.begin(), bytes.end());
    writeTimes.push_back(clk_.sinceStart());
    return onWrite ? onWrite(writes.size()) : true;
  }
  void flush() override { ++flushes; }

  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::chrono::nanoseconds> writeTimes;
  int flushes = 0;
  std::function<bool(std::size_t writeCount)> onWrite;

 private:
  fakeClock& clk_;
};

inline mixFormat stereoFloat(unsigned rate = 48000) { return {rate, 2, sampleKind::floating, 32}; }

}  // namespace norvale::audio::testing
