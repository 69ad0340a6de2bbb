#include "desktop/x11/display_bounds_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace norvale {

static bool rootRect(Display* d, screenRect& r) {
  Window root;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, bw = 0, depth = 0;
  if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &bw, &depth)) return false;
  r = {0, 0, static_cast<double>(w), static_cast<double>(h)};
  return true;
}

bool x11DisplayBounds::virtualScreen(screenRect& r) {
  std::lock_guard<std::mutex> lk(mu_);
  Display* d = conn_.get();
  if (!d) return false;
  screenRect v;
  if (!rootRect(d, v) || conn_.lost()) return false;
  r = v;
  return true;
}

std::vector<mon> x11DisplayBounds::monitors() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<mon> list;
  Display* d = conn_.get();
  if (!d) return list;
  if (conn_.fresh()) {
    int ev = 0, err = 0;
    randr_ = XRRQueryExtension(d, &ev, &err);
  }
  if (randr_) {
    int n = 0;
    XRRMonitorInfo* ms = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    for (int i = 0; ms && i < n; i++)
      list.push_back({{static_cast<double>(ms[i].x), static_cast<double>(ms[i].y), static_cast<double>(ms[i].width),
                       static_cast<double>(ms[i].height)},
                      ms[i].primary != 0});
    if (ms) XRRFreeMonitors(ms);
  }
  if (list.empty()) {
    screenRect r;
    if (rootRect(d, r)) list.push_back({r, true});
  }
  if (conn_.lost()) list.clear();
  return list;
}

}  // namespace norvale
