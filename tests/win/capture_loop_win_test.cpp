// The Windows capture's event-driven encoding loop with a scripted source, converter and
// encoder and a clock of the test's own: pacing and idle skip, the host's commands, LTR marks
// and refreshes, the Annex-B output, and the three ways a run ends. Also the reader of the
// host's commands on a real pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "win/command_reader_win.h"
#include "win/loop_win.h"

namespace norvale::capture {
namespace {

using namespace std::chrono_literals;
using TimePoint = LoopClock::time_point;

struct FakeClock : LoopClock {
  TimePoint t{std::chrono::seconds(1000)};
  TimePoint now() override { return t; }
  void sleepUntil(TimePoint until) override {
    if (until > t) t = until;
  }
};

struct FakeSource : TextureSource {
  std::function<bool(int poll)> newAt = [](int) { return false; };
  int polls = 0;
  int sizeChangeAt = -1;  // poll number after which the size changed
  bool closed = false;
  bool poll() override { return newAt(polls++); }
  std::optional<std::string> sizeChange() const override {
    if (sizeChangeAt >= 0 && polls > sizeChangeAt) return std::string("DDA output size changed 1280x800→1024x768");
    return std::nullopt;
  }
  ID3D11Texture2D* texture() override { return nullptr; }
  void close() override { closed = true; }
};

struct FakeConverter : TextureConverter {
  std::vector<unsigned> slots;
  ID3D11Texture2D* convert(ID3D11Texture2D*, unsigned slot) override {
    slots.push_back(slot);
    return nullptr;
  }
};

// Asks for input until `pictures` were submitted, then the test's control state asks to stop.
// Each submitted picture comes out as the next event: an IDR for picture 0, P slices after.
struct FakeEncoder : AsyncEncoder {
  ControlState* control = nullptr;
  FakeClock* clock = nullptr;
  std::uint64_t pictures = 10;
  std::deque<EncoderEvent> events;
  std::vector<TimePoint> submitTimes;
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> requests;  // "key", "use 0", "mark 1", "bitrate 8000000"
  bool acceptUse = true, acceptMark = true, ltr = true;
  std::function<std::optional<std::uint32_t>(std::uint64_t)> ltrInfo = [](std::uint64_t) {
    return std::optional<std::uint32_t>(0xFFFF);
  };
  std::uint64_t outputs = 0;
  bool ended = false;
  std::uint32_t target = 16000000;

  EncoderEvent nextEvent() override {
    if (!events.empty()) {
      EncoderEvent e = events.front();
      events.pop_front();
      return e;
    }
    if (numbers.size() >= pictures) control->stopRequested.store(true);
    return {kEventNeedInput, ""};
  }
  void requestKeyframe() override { requests.push_back("key"); }
  void changeBitrate(std::uint32_t bps) override {
    target = bps;
    requests.push_back("bitrate " + std::to_string(bps));
  }
  std::uint32_t targetBitrate() const override { return target; }
  bool ltrActive() const override { return ltr; }
  bool useLtr(int slot) override {
    requests.push_back("use " + std::to_string(slot));
    return acceptUse;
  }
  bool markLtr(int slot) override {
    requests.push_back("mark " + std::to_string(slot));
    return acceptMark;
  }
  void submit(ID3D11Texture2D*, std::uint64_t n) override {
    numbers.push_back(n);
    submitTimes.push_back(clock->now());
    events.push_back({kEventHaveOutput, ""});
  }
  std::optional<EncoderOutput> takeOutput() override {
    EncoderOutput o;
    std::uint64_t n = outputs++;
    if (n == 0)
      o.bytes = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
    else
      o.bytes = {0, 0, 0, 1, 0x41, 0x9A, static_cast<std::uint8_t>(n)};
    o.ltrInfo = ltrInfo(n);
    return o;
  }
  void endStreaming() override { ended = true; }
};

struct Rig {
  CaptureOptions options;
  ControlState control;
  FakeClock clock;
  FakeSource source;
  FakeConverter converter;
  FakeEncoder encoder;
  std::vector<std::uint8_t> out;
  std::vector<std::string> lines;
  AnnexBWriter writer{[this](std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  }};

  Rig() {
    encoder.control = &control;
    encoder.clock = &clock;
  }
  int run() {
    EventLoop loop(source, converter, encoder, control, writer, clock, options,
                   [this](std::string_view l) { lines.emplace_back(l); });
    return loop.run();
  }
  // Milliseconds of each submission after the first.
  std::vector<long> submitOffsetsMs() const {
    std::vector<long> r;
    for (auto t : encoder.submitTimes)
      r.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - encoder.submitTimes.front()).count()));
    return r;
  }
  // The metadata texts of the LTR SEIs in the output, in order.
  std::vector<std::string> metadata() const {
    static const std::string uuid = "NorvaleLTRmeta01";
    std::vector<std::string> texts;
    std::string s(out.begin(), out.end());
    for (std::size_t p = s.find(uuid); p != std::string::npos; p = s.find(uuid, p + 1)) {
      std::size_t size = static_cast<std::uint8_t>(s[p - 1]);
      texts.push_back(s.substr(p + 16, size - 16));
    }
    return texts;
  }
  bool logged(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

TEST(WinCaptureLoop, IdleSkipPacing) {
  struct Case {
    const char* name;
    bool idleSkip;
    std::function<bool(int)> newAt;
    std::vector<long> offsetsMs;
  } cases[] = {
      {"a still screen: the first picture, then one every 2 s", true, [](int) { return false; }, {0, 2000, 4000}},
      {"after a change: one picture 300 ms later, then every 2 s",
       true,
       [](int p) { return p == 0; },
       {0, 320, 2320, 4320}},
      {"idle skip off: every tick at the frame rate", false, [](int) { return false; }, {0, 40, 80, 120}},
      {"a moving screen: every tick", true, [](int) { return true; }, {0, 40, 80, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.options.fps = 25;  // ticks 40 ms apart: 300 ms after a change is the tick at 320 ms
    r.options.idleSkip = c.idleSkip;
    r.source.newAt = c.newAt;
    r.encoder.pictures = c.offsetsMs.size();
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(r.submitOffsetsMs(), c.offsetsMs);
    EXPECT_EQ(r.converter.slots.size(), c.offsetsMs.size());
    for (std::size_t i = 0; i < r.converter.slots.size(); ++i) EXPECT_EQ(r.converter.slots[i], i % 8);
  }
}

TEST(WinCaptureLoop, AccessUnitsAreWrittenWithParameterSetsAndAClosingDelimiter) {
  Rig r;
  r.options.idleSkip = false;
  r.encoder.ltr = false;
  r.encoder.pictures = 2;
  EXPECT_EQ(r.run(), 0);
  const std::vector<std::uint8_t> expected = {0, 0, 0, 1,    0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0,
                                              0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x09, 0xF0, 0,
                                              0, 0, 1, 0x41, 0x9A, 1,    0, 0, 0, 1, 0x09, 0xF0};
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(r.metadata().empty());
}

TEST(WinCaptureLoop, HostCommandsTakeEffectAtTheNextTick) {
  Rig r;
  r.encoder.pictures = 3;
  r.encoder.ltr = false;
  // After the first picture, on a still screen: "idr" and a bitrate arrive.
  r.source.newAt = [&](int p) {
    if (p == 0) {
      r.control.idrRequested.store(true);
      r.control.pendingBitrate.store(8000000);
    }
    return false;
  };
  EXPECT_EQ(r.run(), 0);
  auto got = r.submitOffsetsMs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[1], 33, 1);  // encoded at once, although nothing changed
  EXPECT_EQ(r.encoder.requests, (std::vector<std::string>{"key", "bitrate 8000000"}));
}

// Picture n stores slot 0 when the mark asked for it; the refresh picture references slot 0.
TEST(WinCaptureLoop, LtrMarksAndRefreshes) {
  struct Case {
    const char* name;
    bool ack;
    bool acceptUse;
    bool referenced;  // what the encoder reports for the refresh picture
    std::vector<std::string> requests;
    std::vector<std::string> words;  // metadata words after "ltr=<id>"
    bool fallback;
  } cases[] = {
      {"acknowledged: the refresh references it", true, true, true, {"mark 0", "use 0"}, {"refresh"}, false},
      {"no acknowledgement: the refresh becomes a keyframe", false, true, true, {"mark 0", "key"}, {}, false},
      {"refused: a keyframe", true, false, true, {"mark 0", "use 0", "key"}, {}, false},
      {"carried out without the LTR: a keyframe follows", true, true, false, {"mark 0", "use 0", "key"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.options.idleSkip = false;
    r.encoder.acceptUse = c.acceptUse;
    r.encoder.pictures = 40;
    std::uint64_t markedAt = 0, refreshAt = 0;
    int ackedAt = -1;
    r.encoder.ltrInfo = [&](std::uint64_t n) -> std::optional<std::uint32_t> {
      if (markedAt == 0 && !r.encoder.requests.empty() && r.encoder.requests[0] == "mark 0") {
        markedAt = n;
        return 0u;  // stored in slot 0, referencing none
      }
      if (refreshAt != 0 && n == refreshAt) return c.referenced ? 0x0001FFFFu : 0xFFFFu;
      return 0xFFFFu;
    };
    // The host acknowledges the stored frame a few pictures after it came out, then asks for a
    // refresh; what arrives during a tick's poll applies from the next tick on.
    r.source.newAt = [&](int p) {
      if (markedAt != 0 && ackedAt < 0 && p >= static_cast<int>(markedAt) + 3) {
        ackedAt = p;
        auto m = r.metadata();
        if (c.ack && !m.empty()) r.control.appendAck(static_cast<std::uint32_t>(std::stoul(m[0].substr(4))));
      }
      if (ackedAt >= 0 && p == ackedAt + 2) {
        r.control.ltrRefreshRequested.store(true);
        refreshAt = static_cast<std::uint64_t>(p) + 1;
      }
      return false;
    };
    EXPECT_EQ(r.run(), 0);
    // The first mark is asked for once a whole second has passed.
    EXPECT_GE(markedAt, 30u);
    EXPECT_LE(markedAt, 31u);
    EXPECT_EQ(r.encoder.requests, c.requests);
    auto m = r.metadata();
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0].rfind("ltr=", 0), 0u) << m[0];
    EXPECT_EQ(std::vector<std::string>(m.begin() + 1, m.end()), c.words);
    EXPECT_EQ(r.logged("[ltr] refresh frame did not reference an LTR (info=Some(65535)); falling back to IDR"),
              c.fallback);
  }
}

TEST(WinCaptureLoop, RunEnds) {
  {
    SCOPED_TRACE("a size change: the diagnostic and exit code 3");
    Rig r;
    r.source.sizeChangeAt = 2;
    EXPECT_EQ(r.run(), 3);
    EXPECT_TRUE(r.logged(
        "[diag] DDA output size changed 1280x800→1024x768 — exiting so the host relaunches capture at the new size"));
    EXPECT_EQ(r.lines.back(), "shutting down");
    EXPECT_TRUE(r.source.closed);
    EXPECT_TRUE(r.encoder.ended);
  }
  {
    SCOPED_TRACE("a failed event queue: the error and exit code 0");
    Rig r;
    r.encoder.events = {{603, ""}, {0, "queue shut down (0xc00d3e85)"}};
    EXPECT_EQ(r.run(), 0);
    EXPECT_TRUE(r.logged("MFT event 603 (ignored)"));
    EXPECT_TRUE(r.logged("encoder event error: queue shut down (0xc00d3e85)"));
    EXPECT_EQ(r.lines.back(), "shutting down");
  }
  {
    SCOPED_TRACE("the input ended: stop at the next event with exit code 0");
    Rig r;
    r.control.stopRequested.store(true);
    EXPECT_EQ(r.run(), 0);
    EXPECT_TRUE(r.encoder.numbers.empty());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"shutting down"}));
  }
}

TEST(WinCaptureLoop, StatisticsLineAppearsOnAStillScreen) {
  Rig r;
  r.encoder.pictures = 3;  // 0 s, 2 s, 4 s: skipped ticks in between check the window
  EXPECT_EQ(r.run(), 0);
  int stats = 0;
  for (const auto& l : r.lines) stats += l.rfind("[stats] out=", 0) == 0;
  EXPECT_GE(stats, 3);
}

// The reader on a real pipe: commands arrive, a read in progress is cancelled by stop(), and
// the host closing its end is the end of the input (a last line without a line feed counts).
TEST(WinCaptureCommands, ReaderOnAPipe) {
  HANDLE readEnd, writeEnd;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  auto send = [&](const std::string& s) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(writeEnd, s.data(), static_cast<DWORD>(s.size()), &n, nullptr));
  };
  auto waitFor = [](const std::function<bool()>& f) {
    for (int i = 0; i < 500 && !f(); ++i) Sleep(10);
    return f();
  };
  {
    ControlState state;
    HandleCommandReader reader(readEnd, state);
    reader.start();
    send("idr\r\nbitrate 8M\n");
    EXPECT_TRUE(waitFor([&] { return state.pendingBitrate.load() == 8000000; }));
    EXPECT_TRUE(state.idrRequested.load());
    reader.stop();  // blocked in ReadFile: cancelled
    EXPECT_FALSE(state.stopRequested.load());
  }
  {
    ControlState state;
    HandleCommandReader reader(readEnd, state);
    reader.start();
    send("ltr-ack 42\nltr-refresh");
    CloseHandle(writeEnd);
    EXPECT_TRUE(waitFor([&] { return state.stopRequested.load(); }));
    EXPECT_TRUE(state.ltrRefreshRequested.load());
    std::vector<std::uint32_t> acks;
    state.takeAcks(acks);
    EXPECT_EQ(acks, (std::vector<std::uint32_t>{42}));
    reader.stop();
  }
  CloseHandle(readEnd);
}

}  // namespace
}  // namespace norvale::capture
