// The portable injector: coordinates, wheel, keys, text, dispatch and the hand-off queue.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/input.h"
#include "fakes.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

struct injectorFixture {
  std::shared_ptr<recordingSink::state> st = std::make_shared<recordingSink::state>();
  std::shared_ptr<fakeBounds> bounds = std::make_shared<fakeBounds>();
  std::shared_ptr<displayMap> geometry = std::make_shared<displayMap>(bounds);
  inputInjector inj{geometry, [s = st] { return std::make_unique<recordingSink>(s); }};

  // Waits until n batches reached the sink.
  std::vector<inputBatch> batches(size_t n, std::chrono::milliseconds wait = 2s) {
    std::unique_lock<std::mutex> lk(st->mu);
    st->cv.wait_for(lk, wait, [&] { return st->batches.size() >= n; });
    return st->batches;
  }
  // Every record sent so far, after a short settle.
  std::vector<winInput> records() {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(st->mu);
    std::vector<winInput> out;
    for (auto& b : st->batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

winInput mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) {
  winInput w;
  w.typ = inputMouse;
  w.dx = dx;
  w.dy = dy;
  w.mouseData = data;
  w.dwFlags = flags;
  return w;
}

winInput key(uint16_t vk, uint16_t scan, uint32_t flags) {
  winInput w;
  w.typ = inputKeyboard;
  w.wVk = vk;
  w.wScan = scan;
  w.dwFlags = flags;
  return w;
}

}  // namespace

TEST(VirtualDeskPoint, RightDisplayOfTwoCaptured) {
  screenRect virt{0, 0, 3840, 1080}, cap{1920, 0, 1920, 1080};
  EXPECT_EQ(virtualDeskPoint(0, 0, true, virt, true, cap), (deskPoint{32776, 0}));
  EXPECT_EQ(virtualDeskPoint(1, 1, true, virt, true, cap), (deskPoint{65535, 65535}));
  EXPECT_EQ(virtualDeskPoint(0.5, 0.5, true, virt, true, cap), (deskPoint{49156, 32768}));
}

TEST(VirtualDeskPoint, WithoutDisplayRectangleTruncates) {
  screenRect none;
  EXPECT_EQ(virtualDeskPoint(0.5, 0.5, false, none, false, none), (deskPoint{32767, 32767}));
  EXPECT_EQ(virtualDeskPoint(1.5, 0, false, none, false, none), (deskPoint{65535, 0}));
  EXPECT_EQ(virtualDeskPoint(-3, 2, false, none, false, none), (deskPoint{0, 65535}));
  // Only one of the two rectangles valid: still the truncating form.
  EXPECT_EQ(virtualDeskPoint(0.5, 0.5, true, screenRect{0, 0, 3840, 1080}, false, none), (deskPoint{32767, 32767}));
}

TEST(VirtualDeskPoint, ClampsOutsideTheCapturedDisplay) {
  screenRect virt{0, 0, 3840, 1080}, cap{1920, 0, 1920, 1080};
  EXPECT_EQ(virtualDeskPoint(-1, -1, true, virt, true, cap), (deskPoint{32776, 0}));
  EXPECT_EQ(virtualDeskPoint(7, 7, true, virt, true, cap), (deskPoint{65535, 65535}));
}

TEST(Injector, MouseMoveUsesTheCapturedDisplay) {
  injectorFixture f;
  f.bounds->virt = {0, 0, 3840, 1080};
  f.bounds->mons = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1920, 1080}, false}};
  f.geometry->setCaptureDisplay(1);
  f.inj.MouseMove(0.5, 0.5);
  auto b = f.batches(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (inputBatch{mouse(49156, 32768, 0, 0xC001)}));
}

TEST(Injector, Buttons) {
  injectorFixture f;
  f.inj.MouseButton("left", true);
  f.inj.MouseButton("left", false);
  f.inj.MouseButton("right", true);
  f.inj.MouseButton("right", false);
  f.inj.MouseButton("middle", true);
  f.inj.MouseButton("middle", false);
  auto r = f.records();
  ASSERT_EQ(r.size(), 6u);
  uint32_t want[] = {0x2, 0x4, 0x8, 0x10, 0x20, 0x40};
  for (int i = 0; i < 6; i++) EXPECT_EQ(r[i], mouse(0, 0, 0, want[i]));
}

TEST(Injector, UnknownButtonSendsNothingAndLogsNothing) {
  logCapture logs;
  injectorFixture f;
  f.inj.MouseButton("back", true);
  EXPECT_FALSE(f.inj.threadStarted());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Injector, WheelNotch) {
  injectorFixture f;
  f.inj.MouseWheel(0, 100);
  auto b = f.batches(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (inputBatch{mouse(0, 0, -120, 0x0800)}));
}

TEST(Injector, WheelRemaindersAccumulateInDoubles) {
  injectorFixture f;
  for (int i = 0; i < 6; i++) f.inj.MouseWheel(0, 1);
  auto b = f.batches(6);
  ASSERT_EQ(b.size(), 6u);
  int32_t want[] = {-1, -1, -1, -1, -1, -2};
  for (int i = 0; i < 6; i++) EXPECT_EQ(b[i], (inputBatch{mouse(0, 0, want[i], 0x0800)})) << i;
}

TEST(Injector, WheelBothAxesInOneBatchVerticalFirst) {
  injectorFixture f;
  f.inj.MouseWheel(50, 50);
  auto b = f.batches(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (inputBatch{mouse(0, 0, -60, 0x0800), mouse(0, 0, 60, 0x1000)}));
}

TEST(Injector, WheelNothingSendsNothing) {
  injectorFixture f;
  f.inj.MouseWheel(0, 0);
  EXPECT_FALSE(f.inj.threadStarted());
}

TEST(Injector, WheelBeyondOneRecordSaturatesAndKeepsNoRemainder) {
  // Each extreme value is followed by one notch down, which must come out whole.
  struct {
    int64_t dx, dy;
    inputBatch want;
  } cases[] = {
      {0, int64_t(1) << 40, {mouse(0, 0, INT32_MIN, 0x0800)}},
      {0, INT64_MIN, {mouse(0, 0, INT32_MAX, 0x0800)}},
      {0, INT64_MAX, {mouse(0, 0, INT32_MIN, 0x0800)}},
      {INT64_MIN, 0, {mouse(0, 0, INT32_MIN, 0x1000)}},
  };
  for (auto& c : cases) {
    injectorFixture f;
    f.inj.MouseWheel(c.dx, c.dy);
    f.inj.MouseWheel(0, 100);
    auto b = f.batches(2);
    ASSERT_EQ(b.size(), 2u) << c.dx << " " << c.dy;
    EXPECT_EQ(b[0], c.want) << c.dx << " " << c.dy;
    EXPECT_EQ(b[1], (inputBatch{mouse(0, 0, -120, 0x0800)})) << c.dx << " " << c.dy;
  }
}

TEST(WheelNotches, CarriesSubNotchMotionWithItsSign) {
  int32_t acc = 0;
  EXPECT_EQ(wheelNotches(acc, -60), 0);
  EXPECT_EQ(acc, -60);
  EXPECT_EQ(wheelNotches(acc, -60), -1);
  EXPECT_EQ(acc, 0);
  EXPECT_EQ(wheelNotches(acc, 250), 2);
  EXPECT_EQ(acc, 10);
  EXPECT_EQ(wheelNotches(acc, -20), 0);
  EXPECT_EQ(acc, -10);
}

TEST(Injector, KeysDownAndUp) {
  // X servers take keycodes: no scan code goes with the virtual key.
  struct {
    int64_t usage;
    bool down;
    winInput want;
  } cases[] = {
      {0x04, true, key(0x41, 0, 0)},  {0x04, false, key(0x41, 0, 2)}, {0x50, true, key(0x25, 0, 1)},
      {0x50, false, key(0x25, 0, 3)}, {0xE5, true, key(0xA1, 0, 0)},  {0x58, false, key(0x0D, 0, 3)},
  };
  injectorFixture f;
  for (auto& c : cases) f.inj.Key(c.usage, c.down);
  auto r = f.records();
  ASSERT_EQ(r.size(), std::size(cases));
  for (size_t i = 0; i < r.size(); i++) EXPECT_EQ(r[i], cases[i].want) << std::hex << cases[i].usage;
}

TEST(Injector, UnmappedUsageLoggedOnce) {
  logCapture logs;
  injectorFixture f;
  f.inj.Key(0x64, true);
  f.inj.Key(0x64, false);
  f.inj.Key(0x03, true);
  EXPECT_FALSE(f.inj.threadStarted());
  EXPECT_EQ(logs.count("norvale-webrtc-host: no VK mapping for HID usage 0x64\n"), 1);
  EXPECT_EQ(logs.count("norvale-webrtc-host: no VK mapping for HID usage 0x03\n"), 1);
  // Codes outside the keyboard page share one report: the first of them is logged.
  for (int64_t usage : {int64_t(0x100), int64_t(0x101), int64_t(-1), INT64_MIN, INT64_MAX}) f.inj.Key(usage, true);
  EXPECT_EQ(logs.count("norvale-webrtc-host: no VK mapping for HID usage 0x100\n"), 1);
  EXPECT_EQ(logs.count("no VK mapping for HID usage"), 3);
}

TEST(KeyTable, RowsAndExtendedFlags) {
  auto& t = hidKeyTable();
  EXPECT_EQ(t.size(), 103u);
  for (int u = 0x04; u <= 0x1D; u++) EXPECT_EQ(hidToVK(u), (vkMapping{static_cast<uint16_t>(0x41 + u - 0x04), false}));
  for (int u = 0x1E; u <= 0x26; u++) EXPECT_EQ(hidToVK(u), (vkMapping{static_cast<uint16_t>(0x31 + u - 0x1E), false}));
  for (int u = 0x3A; u <= 0x45; u++) EXPECT_EQ(hidToVK(u), (vkMapping{static_cast<uint16_t>(0x70 + u - 0x3A), false}));
  for (int u = 0x59; u <= 0x61; u++) EXPECT_EQ(hidToVK(u), (vkMapping{static_cast<uint16_t>(0x61 + u - 0x59), false}));
  std::map<int, vkMapping> rows = {
      {0x27, {0x30, false}}, {0x28, {0x0D, false}}, {0x29, {0x1B, false}}, {0x2A, {0x08, false}}, {0x2B, {0x09, false}},
      {0x2C, {0x20, false}}, {0x2D, {0xBD, false}}, {0x2E, {0xBB, false}}, {0x2F, {0xDB, false}}, {0x30, {0xDD, false}},
      {0x31, {0xDC, false}}, {0x33, {0xBA, false}}, {0x34, {0xDE, false}}, {0x35, {0xC0, false}}, {0x36, {0xBC, false}},
      {0x37, {0xBE, false}}, {0x38, {0xBF, false}}, {0x39, {0x14, false}}, {0x46, {0x2C, false}}, {0x47, {0x91, false}},
      {0x48, {0x13, false}}, {0x49, {0x2D, true}},  {0x4A, {0x24, true}},  {0x4B, {0x21, true}},  {0x4C, {0x2E, true}},
      {0x4D, {0x23, true}},  {0x4E, {0x22, true}},  {0x4F, {0x27, true}},  {0x50, {0x25, true}},  {0x51, {0x28, true}},
      {0x52, {0x26, true}},  {0x53, {0x90, true}},  {0x54, {0x6F, true}},  {0x55, {0x6A, false}}, {0x56, {0x6D, false}},
      {0x57, {0x6B, false}}, {0x58, {0x0D, true}},  {0x62, {0x60, false}}, {0x63, {0x6E, false}}, {0xE0, {0xA2, false}},
      {0xE1, {0xA0, false}}, {0xE2, {0xA4, false}}, {0xE3, {0x5B, true}},  {0xE4, {0xA3, true}},  {0xE5, {0xA1, false}},
      {0xE6, {0xA5, true}},  {0xE7, {0x5C, true}},
  };
  for (auto& [u, m] : rows) EXPECT_EQ(hidToVK(u), m) << std::hex << u;
  for (int u : {0x00, 0x01, 0x02, 0x03, 0x32, 0x64, 0x80, 0xDF, 0xE8, 0xFF, -1}) EXPECT_FALSE(hidToVK(u)) << u;
}

TEST(Utf16, SplitsAndReplacesInvalidBytes) {
  EXPECT_EQ(utf16Units("a\xC3\xA4"), u"a\u00e4");
  EXPECT_EQ(utf16Units("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(utf16Units("a\xFF"
                       "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(utf16Units("\xE2\x82"), (std::u16string{0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf16Units("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // an encoded surrogate
  EXPECT_EQ(utf16Units("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));              // overlong
  EXPECT_EQ(utf16Units("\xF4\x90\x80\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf16Units(""), u"");
}

TEST(Injector, TextLetterAndEmojiIsSixRecordsInOneBatch) {
  injectorFixture f;
  f.inj.Text("a\xF0\x9F\x98\x80");
  auto b = f.batches(1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (inputBatch{key(0, 'a', 4), key(0, 'a', 6), key(0, 0xD83D, 4), key(0, 0xD83D, 6), key(0, 0xDE00, 4),
                              key(0, 0xDE00, 6)}));
}

TEST(Injector, EmptyTextSendsNothing) {
  injectorFixture f;
  f.inj.Text("");
  EXPECT_FALSE(f.inj.threadStarted());
  f.inj.MouseMove(0, 0);
  EXPECT_TRUE(f.inj.threadStarted());
}

// One text event types at most maxTextChars characters (code points, whatever their UTF-8
// or UTF-16 length); a longer text is cut at a character's edge and one line says so.
TEST(Injector, TextIsCutAfterItsCharacterLimit) {
  const size_t max = inputInjector::maxTextChars;
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct textCase {
    const char* name;
    std::string text;
    size_t records;  // key down and up per UTF-16 unit typed
    size_t cut;
  } cases[] = {
      {"ASCII at the limit", times("a", max), 2 * max, 0},
      {"ASCII one past", times("a", max + 1), 2 * max, 1},
      {"a whole input message of ASCII", times("b", 60000), 2 * max, 60000 - max},
      {"two-byte letters past", times("\xC3\xA4", max + 5), 2 * max, 5},
      {"emoji at the limit", times(emoji, max), 4 * max, 0},
      {"emoji past: no half character", "a" + times(emoji, max), 2 + 4 * (max - 1), 1},
      {"invalid bytes count as characters", times("\xFF", max + 2), 2 * max, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    injectorFixture f;
    EXPECT_EQ(f.inj.Text(c.text), c.cut);
    auto b = f.batches(1);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].size(), c.records);
    EXPECT_FALSE(b[0].back().wScan >= 0xD800 && b[0].back().wScan <= 0xDBFF) << "ends inside a character";
  }
}

TEST(Injector, CutTextLoggedOncePerWindow) {
  logCapture logs;
  injectorFixture f;
  inputEvent ev;
  ev.t = "text";
  ev.s = std::string(inputInjector::maxTextChars + 10, 'x');
  for (int i = 0; i < 3; i++)
    f.inj.dispatch(ev,
                   "norvale-webrtc-host: [A\xC2\xB7"
                   "0001] ");
  ev.s = "short";
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  f.batches(4);
  EXPECT_EQ(logs.count("norvale-webrtc-host: [A\xC2\xB7"
                       "0001] [input] text of 4106 characters cut to its first 4096\n"),
            1);
  EXPECT_EQ(logs.count("cut to its first"), 1);
}

TEST(Injector, DispatchByKind) {
  logCapture logs;
  injectorFixture f;
  inputEvent ev;
  ev.t = "key";
  ev.code = 0x05;
  ev.down = true;
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  ev = {};
  ev.t = "mbtn";
  ev.b = "right";
  ev.down = true;
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  ev = {};
  ev.t = "mwheel";
  ev.dy = -100;
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  ev = {};
  ev.t = "text";
  ev.s = "z";
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  ev = {};
  ev.t = "mmove";
  ev.x = 0.5;
  ev.y = 0.5;
  f.inj.dispatch(ev, "norvale-webrtc-host: ");
  ev = {};
  ev.t = "ping";
  f.inj.dispatch(ev, "norvale-worker: ");
  auto r = f.records();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0].wVk, 0x42);
  EXPECT_EQ(r[1].dwFlags, 0x8u);
  EXPECT_EQ(r[2].mouseData, 120);
  EXPECT_EQ(r[3].wScan, u'z');
  EXPECT_EQ(r[5].dwFlags, 0xC001u);
  EXPECT_EQ(logs.count("norvale-worker: [input] unknown event type \"ping\"\n"), 1);
}

TEST(Injector, QueueHoldsFiveHundredTwelveBatchesThenDropsAfterTwoHundredMs) {
  logCapture logs;
  injectorFixture f;
  f.st->blocked = true;
  f.inj.MouseButton("left", true);  // taken by the thread, which then blocks in the sink
  for (int i = 0; i < 100 && f.inj.threadStarted(); i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lk(f.st->mu);
    if (f.st->ticks > 0) break;
  }
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 512; i++) f.inj.MouseWheel(0, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);  // all fitted without waiting
  t0 = std::chrono::steady_clock::now();
  f.inj.MouseWheel(50, 50);  // two records: no room
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 195ms);
  EXPECT_LT(waited, 400ms);
  EXPECT_EQ(logs.count("norvale-webrtc-host: input queue stalled; dropped 2 events\n"), 1);
  {
    std::lock_guard<std::mutex> lk(f.st->mu);
    f.st->blocked = false;
  }
  f.st->cv.notify_all();
  auto b = f.batches(513);
  ASSERT_EQ(b.size(), 513u);
  EXPECT_EQ(b[0][0].dwFlags, 0x2u);
  for (size_t i = 1; i < b.size(); i++) EXPECT_EQ(b[i], (inputBatch{mouse(0, 0, -120, 0x0800)}));
}

TEST(Injector, PartialSendLogsOnePerBatch) {
  logCapture logs;
  injectorFixture f;
  f.st->accept = 1;
  f.inj.Text("ab");
  f.batches(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.count("norvale-webrtc-host: SendInput injected 1/4 events: refused\n"), 1);
}

TEST(Injector, ThreadTicksAndEndsOnClose) {
  injectorFixture f;
  f.inj.MouseMove(0.1, 0.1);
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard<std::mutex> lk(f.st->mu);
    EXPECT_GE(f.st->ticks, 3);  // once at start, then every 250 ms
    EXPECT_LE(f.st->ticks, 4);
  }
  f.inj.close();
  f.inj.close();
  int ticks = 0;
  {
    std::lock_guard<std::mutex> lk(f.st->mu);
    ticks = f.st->ticks;
  }
  f.inj.MouseMove(0.2, 0.2);  // after close: dropped at once
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lk(f.st->mu);
  EXPECT_EQ(f.st->ticks, ticks);
  EXPECT_EQ(f.st->batches.size(), 1u);
}
