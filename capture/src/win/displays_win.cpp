#include "win/displays_win.h"

#include <algorithm>

namespace norvale::capture {

namespace {

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM data) {
  reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
  return TRUE;
}

}  // namespace

std::vector<WinMonitor> windowsMonitorList() {
  std::vector<HMONITOR> monitors;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&monitors));
  std::vector<WinMonitor> list;
  for (HMONITOR m : monitors) {
    MONITORINFO mi = {};
    mi.cbSize = sizeof mi;
    WinMonitor w;
    w.handle = m;
    if (GetMonitorInfoW(m, &mi)) {
      w.info.x = mi.rcMonitor.left;
      w.info.y = mi.rcMonitor.top;
      w.info.width = mi.rcMonitor.right - mi.rcMonitor.left;
      w.info.height = mi.rcMonitor.bottom - mi.rcMonitor.top;
      w.info.primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
    }
    list.push_back(w);
  }
  auto primary = std::find_if(list.begin(), list.end(), [](const WinMonitor& w) { return w.info.primary; });
  if (primary != list.end()) std::rotate(list.begin(), primary, primary + 1);
  return list;
}

std::vector<DisplayInfo> windowsDisplayList() {
  std::vector<DisplayInfo> list;
  for (const auto& m : windowsMonitorList()) list.push_back(m.info);
  return list;
}

}  // namespace norvale::capture
