#include "desktop/win/display_bounds_win.h"

#include <windows.h>

#include <vector>

namespace norvale {

bool winDisplayBounds::virtualScreen(screenRect& r) {
  r.X = GetSystemMetrics(SM_XVIRTUALSCREEN);
  r.Y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  r.W = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  r.H = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return r.W > 1 && r.H > 1;
}

namespace {

BOOL CALLBACK collectMonitor(HMONITOR m, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
  return TRUE;
}

}  // namespace

std::vector<mon> winDisplayBounds::monitors() {
  std::vector<HMONITOR> handles;
  {
    std::lock_guard<std::mutex> lk(mu_);
    EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&handles));
  }
  std::vector<mon> out;
  for (HMONITOR h : handles) {
    MONITORINFO mi = {};
    mi.cbSize = sizeof mi;
    mon m;
    if (GetMonitorInfoW(h, &mi)) {
      m.rect = {static_cast<double>(mi.rcMonitor.left), static_cast<double>(mi.rcMonitor.top),
                static_cast<double>(mi.rcMonitor.right - mi.rcMonitor.left),
                static_cast<double>(mi.rcMonitor.bottom - mi.rcMonitor.top)};
      m.primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
    }
    out.push_back(m);
  }
  return out;
}

std::string enablePerMonitorDPI() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using setContextFn = BOOL(WINAPI*)(HANDLE);
  auto setContext = user32 ? reinterpret_cast<setContextFn>(
                                 reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                           : nullptr;
  if (setContext && setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)))) return "per-monitor-v2";
  if (SetProcessDPIAware()) return "system";
  return "";
}

}  // namespace norvale
