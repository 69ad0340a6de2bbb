// Monitors of an X display through XRandR; the virtual screen is the root window.
#pragma once
#include <mutex>
#include <string>

#include "desktop/display_map.h"
#include "desktop/x11/desktop_x11.h"

namespace norvale {

// Monitors come from XRRGetMonitors (active ones) in the server's order, with their primary
// flag; without XRandR the root window is the one monitor. Thread-safe; reconnects at most
// once a second after the display went away.
class x11DisplayBounds : public displayBounds {
 public:
  explicit x11DisplayBounds(const std::string& displayName = "") : conn_(displayName) {}
  bool virtualScreen(screenRect& r) override;
  std::vector<mon> monitors() override;

 private:
  std::mutex mu_;
  x11Conn conn_;
  bool randr_ = false;
};

}  // namespace norvale
