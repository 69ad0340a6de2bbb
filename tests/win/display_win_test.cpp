// Displays, the pointer and the secure-desktop watch on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "desktop/desktop_watch.h"
#include "desktop/display_map.h"
#include "desktop/win/cursor_win.h"
#include "desktop/win/display_bounds_win.h"

namespace norvale {
namespace {

TEST(WinDisplays, TheMonitorIsTheScreenAndPrimary) {
  winDisplayBounds b;
  auto mons = b.monitors();
  ASSERT_GE(mons.size(), 1u);
  auto first = primaryFirst(mons);
  EXPECT_TRUE(first[0].primary);
  EXPECT_EQ(first[0].rect, (screenRect{0, 0, static_cast<double>(GetSystemMetrics(SM_CXSCREEN)),
                                       static_cast<double>(GetSystemMetrics(SM_CYSCREEN))}));
  screenRect v;
  EXPECT_TRUE(b.virtualScreen(v));
  EXPECT_GE(v.W, first[0].rect.W);
  displayMap map(std::make_shared<winDisplayBounds>());
  map.setCaptureDisplay(5);  // no such display: the primary
  screenRect cap;
  EXPECT_TRUE(map.captureDisplayRect(cap));
  EXPECT_EQ(cap, first[0].rect);
}

TEST(WinDisplays, DpiAwarenessFallsBackWhereRefused) {
  std::string took = enablePerMonitorDPI();
  EXPECT_TRUE(took == "per-monitor-v2" || took == "system") << took;
}

TEST(WinCursor, PositionAndShapeNames) {
  EXPECT_EQ(standardCursorNames().size(), 13u);
  EXPECT_EQ(standardCursorNames().at(32513), "ibeam");
  winCursor c;
  ASSERT_TRUE(SetCursorPos(10, 20));
  double x = 0, y = 0;
  ASSERT_TRUE(c.position(x, y));
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
  SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)));
  EXPECT_EQ(c.shape(), "ibeam");
  SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
  EXPECT_EQ(c.shape(), "arrow");
  // An application's own cursor has no name.
  BYTE andMask[128], xorMask[128];
  memset(andMask, 0xFF, sizeof andMask);
  memset(xorMask, 0, sizeof xorMask);
  HCURSOR own = CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andMask, xorMask);
  ASSERT_NE(own, nullptr);
  SetCursor(own);
  EXPECT_EQ(c.shape(), "");
  SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
  DestroyCursor(own);
}

TEST(WinSecureDesktopWatch, ReportsTheOrdinaryDesktopOnceAndEndsWithItsOwner) {
  std::mutex mu;
  std::vector<bool> seen;
  int polls = 0;
  std::thread t = startSecureDesktopWatch(
      [&](std::chrono::milliseconds) {
        std::lock_guard<std::mutex> lk(mu);
        return ++polls >= 3;
      },
      [&](bool secure) {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(secure);
      });
  t.join();
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(seen, std::vector<bool>{false});
}

}  // namespace
}  // namespace norvale
