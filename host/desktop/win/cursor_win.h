// The Windows pointer: position with GetCursorPos, shape by matching the cursor handle of
// GetCursorInfo against the standard system cursors.
#pragma once
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "desktop/display_map.h"

namespace norvale {

// The standard cursor ids and the names devices know them by ("arrow", "ibeam", …).
const std::map<int, std::string>& standardCursorNames();

// Thread-safe. The handle map is built once, on first use; a cursor whose LoadCursorW fails
// is left out. A hidden pointer or an application's own cursor reports "".
class winCursor : public cursorReader {
 public:
  bool position(double& px, double& py) override;
  std::string shape() override;

 private:
  std::once_flag once_;
  std::map<HCURSOR, std::string> known_;
};

}  // namespace norvale
