#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "activation.h"
#include "fakes.h"

namespace norvale::audio {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One activation as the fake device plays it.
struct activationScript {
  std::string openError;  // the device cannot be opened
  mixFormat fmt = stereoFloat();
  std::string startError;                   // recording does not start
  std::chrono::milliseconds lostAfter{-1};  // streams this long, then fails; -1: forever
};

activationScript cannotOpen(std::string err) {
  activationScript s;
  s.openError = std::move(err);
  return s;
}
activationScript cannotStart(std::string err) {
  activationScript s;
  s.startError = std::move(err);
  return s;
}
activationScript streams(std::chrono::milliseconds forTime, mixFormat fmt = stereoFloat()) {
  activationScript s;
  s.fmt = fmt;
  s.lostAfter = forTime;
  return s;
}

struct runResult {
  int exitCode;
  std::vector<std::string> lines;
  int activations;
};

// Plays the scripts one activation after another; when they run out, the stop signal is
// raised (or the output fails with failOutput).
runResult runScripts(std::deque<activationScript> scripts, bool encoderFails = false, bool failOutput = false) {
  fakeClock clk;
  stopSignal stop;
  memorySink sink(clk);
  sink.onWrite = [&](std::size_t) { return !(failOutput && scripts.empty()); };
  std::vector<std::string> lines;
  int activations = 0;
  loopbackOpener open = [&](const stopSignal&) -> openResult {
    ++activations;
    if (scripts.empty()) {
      if (!failOutput) stop.raise();
      return {std::make_unique<fakeSource>(stereoFloat(), nullptr), {}};
    }
    activationScript s = scripts.front();
    scripts.pop_front();
    if (!s.openError.empty()) return {nullptr, s.openError};
    const auto until = clk.now() + s.lostAfter;
    const bool forever = s.lostAfter < 0ms;
    auto src = std::make_unique<fakeSource>(s.fmt, [&clk, until, forever](const auto&) {
      return !forever && clk.now() >= until ? std::string("stream failed") : std::string{};
    });
    src->startError = s.startError;
    return {std::move(src), {}};
  };
  encoderFactory makeEncoder = [&](std::string& err) -> std::unique_ptr<frameEncoder> {
    if (encoderFails) {
      err = "opus encoder create: " + opusErrorText(-7);
      return nullptr;
    }
    return std::make_unique<recordingEncoder>();
  };
  const int code =
      runActivationLoop({open, makeEncoder, sink, clk, stop, [&](const std::string& l) { lines.push_back(l); }});
  return {code, lines, activations};
}

std::string lost(const std::string& err, int delay, int attempt) { return deviceLostLine(err, delay, attempt); }

TEST(ActivationLoop, Scenarios) {
  const std::string mix48 = "norvale-audio: mix format 48000 Hz, 2 ch, f32\n";
  const std::string started = "norvale-audio: streaming started (Opus 48k stereo, 96000 bps)\n";
  const std::string stopped = "norvale-audio: stopped\n";
  const struct {
    const char* name;
    std::deque<activationScript> scripts;
    std::vector<std::string> want;
  } cases[] = {
      {"no device: delays grow by 300 ms",
       {cannotOpen("no default sink"), cannotOpen("no default sink"), cannotOpen("no default sink")},
       {lost("no default sink", 300, 1), lost("no default sink", 600, 2), lost("no default sink", 900, 3), mix48,
        started, stopped}},
      {"unsupported format and failed start are losses",
       {streams(-1ms, {44100, 2, sampleKind::unsupported, 8}), cannotStart("busy")},
       {lost("unsupported mix format", 300, 1), mix48, lost("busy", 600, 2), mix48, started, stopped}},
      {"a short run keeps counting, a long run starts again",
       {streams(1s), streams(6s), streams(100ms)},
       {mix48, started, lost("stream failed", 300, 1), mix48, started, lost("stream failed", 300, 1), mix48, started,
        lost("stream failed", 600, 2), mix48, started, stopped}},
      {"a 24-bit device still streams",
       {streams(100ms, {48000, 2, sampleKind::integer, 24})},
       {"norvale-audio: mix format 48000 Hz, 2 ch, pcm\n", started, lost("stream failed", 300, 1), mix48, started,
        stopped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runScripts(c.scripts);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.lines, c.want);
  }
}

TEST(ActivationLoop, DelayIsCappedAtThreeSeconds) {
  std::deque<activationScript> scripts(12, cannotOpen("gone"));
  const auto r = runScripts(scripts);
  ASSERT_GE(r.lines.size(), 12u);
  EXPECT_EQ(r.lines[9], lost("gone", 3000, 10));
  EXPECT_EQ(r.lines[11], lost("gone", 3000, 12));
}

TEST(ActivationLoop, EncoderFailureIsFatal) {
  const auto r = runScripts({}, /*encoderFails=*/true);
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "norvale-audio: fatal: opus encoder create: " + opusErrorText(-7) + "\n");
}

TEST(ActivationLoop, ClosedOutputStopsInOrder) {
  const auto r = runScripts({}, false, /*failOutput=*/true);
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "norvale-audio: stopped\n");
}

TEST(ActivationLoop, StopBeforeActivationEndsSilently) {
  fakeClock clk;
  stopSignal stop;
  stop.raise();
  memorySink sink(clk);
  int opens = 0;
  std::vector<std::string> lines;
  const int code =
      runActivationLoop({[&](const stopSignal&) {
                           ++opens;
                           return openResult{};
                         },
                         makeOpusEncoder, sink, clk, stop, [&](const std::string& l) { lines.push_back(l); }});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(opens, 0);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace norvale::audio
