// Monitors of the Windows desktop: EnumDisplayMonitors and GetMonitorInfoW; the virtual
// screen from GetSystemMetrics.
#pragma once
#include <mutex>
#include <string>

#include "desktop/display_map.h"

namespace norvale {

class winDisplayBounds : public displayBounds {
 public:
  bool virtualScreen(screenRect& r) override;
  // In the system's order; a monitor whose information cannot be read is a zero rectangle
  // that is not primary.
  std::vector<mon> monitors() override;

 private:
  std::mutex mu_;  // the monitor collection
};

// Per-monitor DPI awareness (version 2) for the process, so that every coordinate is in
// physical pixels; where the system refuses it (or lacks the call), the process falls back
// to system DPI awareness. Returns which one took: "per-monitor-v2", "system" or "".
std::string enablePerMonitorDPI();

}  // namespace norvale
