#include "win/displays_win.h"

#include <windows.h>

namespace norvale::capture {

namespace {

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
  return TRUE;
}

}  // namespace

std::vector<DisplayInfo> windowsDisplayList() {
  std::vector<HMONITOR> monitors;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors));
  std::vector<DisplayInfo> list;
  for (HMONITOR m : monitors) {
    MONITORINFO mi = {};
    mi.cbSize = sizeof mi;
    DisplayInfo d;
    if (GetMonitorInfoW(m, &mi)) {
      d.x = mi.rcMonitor.left;
      d.y = mi.rcMonitor.top;
      d.width = mi.rcMonitor.right - mi.rcMonitor.left;
      d.height = mi.rcMonitor.bottom - mi.rcMonitor.top;
      d.primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
    }
    list.push_back(d);
  }
  primaryFirst(list);
  return list;
}

}  // namespace norvale::capture
