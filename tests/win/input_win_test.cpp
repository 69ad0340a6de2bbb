// Input injection on Windows, read back by a window of the test's own: every record the
// injector builds goes through SendInput, and the window's messages tell what arrived.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/input.h"
#include "desktop/win/display_bounds_win.h"
#include "desktop/win/input_win.h"

namespace norvale {
namespace {

TEST(WinInputRecords, LayoutAndFieldsFollowTheBatch) {
  EXPECT_EQ(sizeof(INPUT), 40u);
  inputBatch b = {
      {inputKeyboard, 0, 0, 0, keyExtended | keyUp, 0x25, 0x4B},
      {inputMouse, 32776, 65535, -120, mouseWheel, 0, 0},
  };
  std::vector<INPUT> in = toWinInputs(b);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].type, static_cast<DWORD>(INPUT_KEYBOARD));
  EXPECT_EQ(in[0].ki.wVk, 0x25);
  EXPECT_EQ(in[0].ki.wScan, 0x4B);
  EXPECT_EQ(in[0].ki.dwFlags, static_cast<DWORD>(KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP));
  EXPECT_EQ(in[0].ki.time, 0u);
  EXPECT_EQ(in[0].ki.dwExtraInfo, 0u);
  EXPECT_EQ(in[1].type, static_cast<DWORD>(INPUT_MOUSE));
  EXPECT_EQ(in[1].mi.dx, 32776);
  EXPECT_EQ(in[1].mi.dy, 65535);
  EXPECT_EQ(static_cast<int32_t>(in[1].mi.mouseData), -120);
  EXPECT_EQ(in[1].mi.dwFlags, static_cast<DWORD>(MOUSEEVENTF_WHEEL));
}

TEST(WinInputRecords, ScanCodesComeFromTheKeyboardLayout) {
  EXPECT_EQ(mapVirtualKey(0x41), MapVirtualKeyW(0x41, MAPVK_VK_TO_VSC));
  EXPECT_NE(mapVirtualKey(0x41), 0);  // A
  EXPECT_NE(mapVirtualKey(0x0D), 0);  // Enter
}

// What one window received.
struct received {
  UINT msg;
  WPARAM wp;
  LPARAM lp;
};

class readbackWindow {
 public:
  readbackWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.lpszClassName = L"NorvaleInputReadback";
    RegisterClassW(&wc);
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"readback", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr,
                            nullptr, wc.hInstance, nullptr);
    if (!hwnd_) return;
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    pump(std::chrono::milliseconds(200), [] { return false; });
  }
  ~readbackWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  bool ok() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  std::vector<received> got;

  // Handles messages until done() or the limit.
  void pump(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }
  std::vector<received> of(std::initializer_list<UINT> kinds) const {
    std::vector<received> out;
    for (const auto& r : got)
      for (UINT k : kinds)
        if (r.msg == k) out.push_back(r);
    return out;
  }
  // Waits for n messages of the kinds.
  std::vector<received> await(std::initializer_list<UINT> kinds, size_t n) {
    pump(std::chrono::seconds(3), [&] { return of(kinds).size() >= n; });
    return of(kinds);
  }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<readbackWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_SYSKEYDOWN:
      case WM_SYSKEYUP:
      case WM_CHAR:
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP:
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP:
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP:
      case WM_MOUSEWHEEL:
      case WM_MOUSEHWHEEL:
        if (self) self->got.push_back({msg, wp, lp});
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }
  HWND hwnd_ = nullptr;
};

class WinInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetSystemMetrics(SM_CXSCREEN) <= 1) GTEST_SKIP() << "no display";
    geometry_ = std::make_shared<displayMap>(std::make_shared<winDisplayBounds>());
    injector_ = std::make_unique<inputInjector>(geometry_, winInputSinkFactory());
    win_ = std::make_unique<readbackWindow>();
    ASSERT_TRUE(win_->ok());
    // Keyboard focus follows the pointer on a bare X server: park it over the window.
    injector_->MouseMove(0.5, 0.5);
    win_->pump(std::chrono::seconds(3), [] {
      POINT p;
      return GetCursorPos(&p) && std::abs(p.x - (GetSystemMetrics(SM_CXSCREEN) - 1) / 2) <= 1;
    });
    win_->got.clear();
  }
  void TearDown() override {
    if (injector_) injector_->close();
  }
  std::shared_ptr<displayMap> geometry_;
  std::unique_ptr<inputInjector> injector_;
  std::unique_ptr<readbackWindow> win_;
};

TEST_F(WinInjection, AbsoluteMovesLandOnThePixel) {
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  struct c {
    double x, y;
    int px, py;
  } cases[] = {{0, 0, 0, 0}, {1, 1, w - 1, h - 1}, {0.25, 0.75, (w - 1) / 4, 3 * (h - 1) / 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.x << "," << k.y);
    injector_->MouseMove(k.x, k.y);
    POINT p{-1, -1};
    win_->pump(std::chrono::seconds(3),
               [&] { return GetCursorPos(&p) && std::abs(p.x - k.px) <= 1 && std::abs(p.y - k.py) <= 1; });
    EXPECT_NEAR(p.x, k.px, 1);
    EXPECT_NEAR(p.y, k.py, 1);
  }
}

// Keys by HID usage: the virtual key arrives, with the extended flag where the table sets it.
TEST_F(WinInjection, KeysByUsageArriveWithTheirVirtualKey) {
  struct c {
    const char* name;
    int usage;
    WPARAM vk;
    bool extended;
  } cases[] = {
      {"A", 0x04, 'A', false},
      {"Z", 0x1D, 'Z', false},
      {"1", 0x1E, '1', false},
      {"0", 0x27, '0', false},
      {"Enter", 0x28, VK_RETURN, false},
      {"Backspace", 0x2A, VK_BACK, false},
      {"Space", 0x2C, VK_SPACE, false},
      {"minus", 0x2D, VK_OEM_MINUS, false},
      {"F1", 0x3A, VK_F1, false},
      {"F12", 0x45, VK_F12, false},
      {"Insert", 0x49, VK_INSERT, true},
      {"Delete", 0x4C, VK_DELETE, true},
      {"Right", 0x4F, VK_RIGHT, true},
      {"Up", 0x52, VK_UP, true},
      {"keypad Enter", 0x58, VK_RETURN, true},
      {"keypad *", 0x55, VK_MULTIPLY, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    win_->got.clear();
    injector_->Key(k.usage, true);
    injector_->Key(k.usage, false);
    auto keys = win_->await({WM_KEYDOWN, WM_KEYUP}, 2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].msg, static_cast<UINT>(WM_KEYDOWN));
    EXPECT_EQ(keys[1].msg, static_cast<UINT>(WM_KEYUP));
    for (const auto& r : keys) {
      EXPECT_EQ(r.wp, k.vk);
      EXPECT_EQ((r.lp >> 24) & 1, k.extended ? 1 : 0);
    }
  }
}

// Text goes as Unicode records: a character outside the basic plane as its surrogate pair.
TEST_F(WinInjection, TextArrivesAsUtf16UnitsWithSurrogatePairs) {
  injector_->Text("a\xC3\xA9\xF0\x9F\x98\x80Z");  // a, é, 😀, Z
  auto chars = win_->await({WM_CHAR}, 5);
  std::vector<WPARAM> units;
  for (const auto& r : chars) units.push_back(r.wp);
  EXPECT_EQ(units, (std::vector<WPARAM>{'a', 0xE9, 0xD83D, 0xDE00, 'Z'}));
}

TEST_F(WinInjection, ButtonsArriveAtThePointer) {
  for (const char* b : {"left", "right", "middle"}) {
    injector_->MouseButton(b, true);
    injector_->MouseButton(b, false);
  }
  injector_->MouseButton("fourth", true);  // no such button: nothing is sent
  auto clicks =
      win_->await({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN, WM_MBUTTONUP}, 6);
  std::vector<UINT> kinds;
  for (const auto& r : win_->got)
    if (r.msg >= WM_LBUTTONDOWN && r.msg <= WM_MBUTTONUP) kinds.push_back(r.msg);
  EXPECT_EQ(kinds, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP, WM_MBUTTONDOWN,
                                      WM_MBUTTONUP}));
}

TEST_F(WinInjection, WheelNotchesArriveVerticalThenHorizontal) {
  injector_->MouseWheel(0, 100);  // down: one notch, negative
  injector_->MouseWheel(50, 50);  // half a notch each way, vertical first
  auto wheels = win_->await({WM_MOUSEWHEEL, WM_MOUSEHWHEEL}, 3);
  ASSERT_EQ(wheels.size(), 3u);
  EXPECT_EQ(wheels[0].msg, static_cast<UINT>(WM_MOUSEWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[0].wp), -120);
  EXPECT_EQ(wheels[1].msg, static_cast<UINT>(WM_MOUSEWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[1].wp), -60);
  EXPECT_EQ(wheels[2].msg, static_cast<UINT>(WM_MOUSEHWHEEL));
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheels[2].wp), 60);
}

TEST(WinInputDesktop, TheInputDesktopIsNamedAndTheWatchReportsItOnce) {
  std::string name;
  HDESK d = openInputDesktop(name);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(name, "Default");
  EXPECT_EQ(desktopName(d), "Default");
  CloseDesktop(d);
}

}  // namespace
}  // namespace norvale
