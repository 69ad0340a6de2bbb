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

// The pointer over a window of the test's own, which sets the cursor on every move.
HCURSOR wantCursor = nullptr;
LRESULT CALLBACK cursorProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETCURSOR && wantCursor) {
    SetCursor(wantCursor);
    return TRUE;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

TEST(WinCursor, PositionAndShapeNames) {
  EXPECT_EQ(standardCursorNames().size(), 13u);
  EXPECT_EQ(standardCursorNames().at(32513), "ibeam");
  WNDCLASSW wc = {};
  wc.lpfnWndProc = cursorProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NorvaleCursorTest";
  RegisterClassW(&wc);
  HWND win = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"cursor", WS_POPUP | WS_VISIBLE, 0, 0,
                             GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                             wc.hInstance, nullptr);
  ASSERT_NE(win, nullptr);
  SetForegroundWindow(win);
  BYTE andMask[128], xorMask[128];
  memset(andMask, 0xFF, sizeof andMask);
  memset(xorMask, 0, sizeof xorMask);
  HCURSOR own = CreateCursor(GetModuleHandleW(nullptr), 0, 0, 32, 32, andMask, xorMask);
  ASSERT_NE(own, nullptr);
  winCursor c;
  struct shapeCase {
    HCURSOR cursor;
    std::string name;
  } cases[] = {
      {LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)), "ibeam"},
      {LoadCursorW(nullptr, MAKEINTRESOURCEW(32649)), "hand"},
      {own, ""},  // an application's own cursor has no name
      {LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)), "arrow"},
  };
  int x = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    wantCursor = k.cursor;
    x += 7;
    ASSERT_TRUE(SetCursorPos(x, 20));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::string shape = "unset";
    while (std::chrono::steady_clock::now() < until) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      shape = c.shape();
      if (shape == k.name) break;
      Sleep(10);
    }
    EXPECT_EQ(shape, k.name);
    double px = 0, py = 0;
    ASSERT_TRUE(c.position(px, py));
    EXPECT_EQ(px, x);
    EXPECT_EQ(py, 20);
  }
  wantCursor = nullptr;
  DestroyWindow(win);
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
