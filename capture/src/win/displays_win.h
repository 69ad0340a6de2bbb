// The display list on Windows: the monitors of EnumDisplayMonitors in the system's order,
// the first primary one moved to the front.
#pragma once
#include <vector>

#include "display_list.h"

namespace norvale::capture {

// A monitor whose GetMonitorInfoW fails is listed with width and height 0, not primary.
std::vector<DisplayInfo> windowsDisplayList();

}  // namespace norvale::capture
