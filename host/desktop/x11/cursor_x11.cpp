#include "desktop/x11/cursor_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <unordered_map>

namespace norvale {

std::string cursorShapeName(std::string_view xname) {
  static const std::unordered_map<std::string_view, const char*> names = {
      {"left_ptr", "arrow"},
      {"default", "arrow"},
      {"arrow", "arrow"},
      {"top_left_arrow", "arrow"},
      {"left_arrow", "arrow"},
      {"xterm", "ibeam"},
      {"text", "ibeam"},
      {"ibeam", "ibeam"},
      {"vertical-text", "ibeam"},
      {"watch", "wait"},
      {"wait", "wait"},
      {"crosshair", "cross"},
      {"cross", "cross"},
      {"tcross", "cross"},
      {"cross_reverse", "cross"},
      {"sb_up_arrow", "uparrow"},
      {"up-arrow", "uparrow"},
      {"up_arrow", "uparrow"},
      {"center_ptr", "uparrow"},
      {"nwse-resize", "sizenwse"},
      {"size_fdiag", "sizenwse"},
      {"nw-resize", "sizenwse"},
      {"se-resize", "sizenwse"},
      {"top_left_corner", "sizenwse"},
      {"bottom_right_corner", "sizenwse"},
      {"nesw-resize", "sizenesw"},
      {"size_bdiag", "sizenesw"},
      {"ne-resize", "sizenesw"},
      {"sw-resize", "sizenesw"},
      {"top_right_corner", "sizenesw"},
      {"bottom_left_corner", "sizenesw"},
      {"ew-resize", "sizewe"},
      {"sb_h_double_arrow", "sizewe"},
      {"size_hor", "sizewe"},
      {"h_double_arrow", "sizewe"},
      {"col-resize", "sizewe"},
      {"e-resize", "sizewe"},
      {"w-resize", "sizewe"},
      {"left_side", "sizewe"},
      {"right_side", "sizewe"},
      {"ns-resize", "sizens"},
      {"sb_v_double_arrow", "sizens"},
      {"size_ver", "sizens"},
      {"v_double_arrow", "sizens"},
      {"row-resize", "sizens"},
      {"n-resize", "sizens"},
      {"s-resize", "sizens"},
      {"top_side", "sizens"},
      {"bottom_side", "sizens"},
      {"fleur", "sizeall"},
      {"move", "sizeall"},
      {"all-scroll", "sizeall"},
      {"size_all", "sizeall"},
      {"not-allowed", "no"},
      {"no-drop", "no"},
      {"crossed_circle", "no"},
      {"forbidden", "no"},
      {"circle", "no"},
      {"hand2", "hand"},
      {"hand1", "hand"},
      {"hand", "hand"},
      {"pointer", "hand"},
      {"pointing_hand", "hand"},
      {"progress", "appstarting"},
      {"left_ptr_watch", "appstarting"},
      {"half-busy", "appstarting"},
  };
  auto it = names.find(xname);
  return it == names.end() ? std::string() : std::string(it->second);
}

Display* x11Cursor::connection() {
  Display* d = conn_.get();
  if (d && conn_.fresh()) {
    int ev = 0, err = 0;
    fixes_ = XFixesQueryExtension(d, &ev, &err);
  }
  return d;
}

bool x11Cursor::position(double& px, double& py) {
  std::lock_guard<std::mutex> lk(mu_);
  Display* d = connection();
  if (!d) return false;
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) || conn_.lost()) return false;
  px = rx;
  py = ry;
  return true;
}

std::string x11Cursor::shape() {
  std::lock_guard<std::mutex> lk(mu_);
  Display* d = connection();
  if (!d || !fixes_) return "";
  XFixesCursorImage* img = XFixesGetCursorImage(d);
  if (!img) return "";
  std::string name = img->name ? cursorShapeName(img->name) : "";
  XFree(img);
  return name;
}

}  // namespace norvale
