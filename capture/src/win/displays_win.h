// The display list on Windows: the monitors of EnumDisplayMonitors in the system's order,
// the first primary one moved to the front.
#pragma once
#include <windows.h>

#include <vector>

#include "display_list.h"

namespace norvale::capture {

struct WinMonitor {
  HMONITOR handle = nullptr;
  DisplayInfo info;
};

// A monitor whose GetMonitorInfoW fails is listed with width and height 0, not primary.
std::vector<WinMonitor> windowsMonitorList();
std::vector<DisplayInfo> windowsDisplayList();

}  // namespace norvale::capture
