// The pointer of an X display: position with XQueryPointer, shape from the name of the
// XFixes cursor image.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/display_map.h"
#include "desktop/x11/desktop_x11.h"

namespace norvale {

// The shape name devices know for an X cursor name (cursor-theme names such as left_ptr,
// xterm, watch, hand2 and their CSS-style aliases); "" for anything else.
std::string cursorShapeName(std::string_view xname);

// Thread-safe; reconnects at most once a second after the display went away. X has no
// "pointer hidden" state to read, so a hidden pointer reports the name of its image.
class x11Cursor : public cursorReader {
 public:
  explicit x11Cursor(const std::string& displayName = "") : conn_(displayName) {}
  bool position(double& px, double& py) override;
  std::string shape() override;

 private:
  Display* connection();
  std::mutex mu_;
  x11Conn conn_;
  bool fixes_ = false;
};

}  // namespace norvale
