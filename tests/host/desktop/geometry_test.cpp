// Display geometry, the pointer position and the clipboard read cache.
#include <gtest/gtest.h>

#include "desktop/clipboard.h"
#include "desktop/display_map.h"
#include "fakes.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

struct fakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 100s;
  displayMap::clockFn fn() {
    return [this] { return t; };
  }
};

class rawPointer : public cursorReader {
 public:
  bool position(double& x, double& y) override {
    if (!ok) return false;
    x = px;
    y = py;
    return true;
  }
  std::string shape() override { return "arrow"; }
  bool ok = true;
  double px = 0, py = 0;
};

}  // namespace

TEST(Geometry, PrimaryReportedSecondIsIndexZero) {
  auto b = std::make_shared<fakeBounds>();
  b->mons = {{{1920, 0, 1280, 1024}, false}, {{0, 0, 1920, 1080}, true}, {{3200, 0, 800, 600}, false}};
  displayMap m(b);
  auto rects = m.displayRects();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0], (screenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(rects[1], (screenRect{1920, 0, 1280, 1024}));
  EXPECT_EQ(rects[2], (screenRect{3200, 0, 800, 600}));
}

TEST(Geometry, IndexOutOfRangeCapturesThePrimary) {
  auto b = std::make_shared<fakeBounds>();
  b->mons = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1920, 1080}, false}};
  displayMap m(b);
  m.setCaptureDisplay(5);
  screenRect r;
  ASSERT_TRUE(m.captureDisplayRect(r));
  EXPECT_EQ(r, (screenRect{0, 0, 1920, 1080}));
}

TEST(Geometry, NoUsableMonitorFallsBackToTheVirtualScreenClamped) {
  auto b = std::make_shared<fakeBounds>();
  b->mons = {{{0, 0, 1, 1}, true}};
  b->virt = {0, 0, 2561, 1441};
  displayMap m(b);
  screenRect r;
  EXPECT_FALSE(m.captureDisplayRect(r));
  EXPECT_EQ(r, screenRect{});
  rawPointer p;
  p.px = 1280;
  p.py = 5000;
  double x = 0, y = 0;
  ASSERT_TRUE(m.cursorPosition(p, x, y));
  EXPECT_DOUBLE_EQ(x, 0.5);
  EXPECT_DOUBLE_EQ(y, 1.0);
  b->virtValid = false;
  EXPECT_FALSE(m.cursorPosition(p, x, y));
}

TEST(Geometry, PointerRelativeToTheCapturedDisplayUnclamped) {
  auto b = std::make_shared<fakeBounds>();
  b->mons = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1920, 1080}, false}};
  b->virt = {0, 0, 3840, 1080};
  displayMap m(b);
  rawPointer p;
  p.px = 1919;
  p.py = 0;
  double x = 0, y = 0;
  ASSERT_TRUE(m.cursorPosition(p, x, y));
  EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_DOUBLE_EQ(y, 0.0);
  p.px = 1920 + 1919;  // on the other display
  ASSERT_TRUE(m.cursorPosition(p, x, y));
  EXPECT_GT(x, 1.0);
  m.setCaptureDisplay(1);
  ASSERT_TRUE(m.cursorPosition(p, x, y));
  EXPECT_DOUBLE_EQ(x, 1.0);
  p.ok = false;
  EXPECT_FALSE(m.cursorPosition(p, x, y));
}

TEST(Geometry, CaptureRectangleCachedForOneSecondAndRebuiltAfterASelection) {
  auto b = std::make_shared<fakeBounds>();
  b->mons = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 720}, false}};
  fakeClock clock;
  displayMap m(b, clock.fn());
  screenRect r;
  m.captureDisplayRect(r);
  EXPECT_EQ(b->calls, 1);
  b->mons[0].rect = {0, 0, 1024, 768};
  clock.t += 999ms;
  m.captureDisplayRect(r);
  EXPECT_EQ(b->calls, 1);
  EXPECT_EQ(r, (screenRect{0, 0, 1920, 1080}));
  clock.t += 999999ns;  // 999,999,999 ns: still the cache
  m.captureDisplayRect(r);
  EXPECT_EQ(b->calls, 1);
  clock.t += 1ns;  // one second
  m.captureDisplayRect(r);
  EXPECT_EQ(b->calls, 2);
  EXPECT_EQ(r, (screenRect{0, 0, 1024, 768}));
  m.setCaptureDisplay(1);
  m.captureDisplayRect(r);
  EXPECT_EQ(b->calls, 3);
  EXPECT_EQ(r, (screenRect{1920, 0, 1280, 720}));
}

TEST(Geometry, VirtualScreenNeedsBothSidesAboveOne) {
  auto b = std::make_shared<fakeBounds>();
  displayMap m(b);
  screenRect r;
  b->virt = {0, 0, 1, 1080};
  EXPECT_FALSE(m.virtualScreen(r));
  b->virt = {0, 0, 2, 2};
  EXPECT_TRUE(m.virtualScreen(r));
}

namespace {
class countedSource : public clipboardSource {
 public:
  uint64_t changeCount() override { return seq; }
  bool read(std::string& t) override {
    reads++;
    t = text;
    return ok;
  }
  bool write(const std::string& t) override {
    text = t;
    return true;
  }
  uint64_t seq = 1;
  std::string text = "one";
  bool ok = true;
  int reads = 0;
};
}  // namespace

TEST(ClipboardCache, ReadsOnlyWhenTheCounterChanged) {
  auto src = std::make_shared<countedSource>();
  cachedClipboard c(src);
  std::string t;
  ASSERT_TRUE(c.readClipboard(t));
  ASSERT_TRUE(c.readClipboard(t));
  EXPECT_EQ(src->reads, 1);
  EXPECT_EQ(t, "one");
  src->text = "two";
  src->seq = 2;
  ASSERT_TRUE(c.readClipboard(t));
  EXPECT_EQ(t, "two");
  EXPECT_EQ(src->reads, 2);
  src->seq = 0;  // unknown: always read
  c.readClipboard(t);
  c.readClipboard(t);
  EXPECT_EQ(src->reads, 4);
}

TEST(ClipboardCache, FailedReadLeavesTheCache) {
  auto src = std::make_shared<countedSource>();
  cachedClipboard c(src);
  std::string t;
  src->ok = false;
  EXPECT_FALSE(c.readClipboard(t));
  EXPECT_FALSE(c.readClipboard(t));
  EXPECT_EQ(src->reads, 2);
  src->ok = true;
  ASSERT_TRUE(c.readClipboard(t));
  EXPECT_EQ(t, "one");
}
