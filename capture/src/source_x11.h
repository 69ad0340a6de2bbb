// Capture of one X11 monitor with MIT-SHM, new pictures from XDamage.
#pragma once

#include <memory>
#include <vector>

#include "display_list.h"
#include "options.h"
#include "pipeline.h"

namespace norvale::capture {

// The monitors of the X display named by $DISPLAY, primary first. Empty when
// the display cannot be opened.
std::vector<DisplayInfo> x11DisplayList();

// Opens the source for options.display (beyond the list: the primary monitor).
// Throws std::runtime_error when the display or its extensions are unusable.
std::unique_ptr<CaptureSource> openX11Source(const CaptureOptions& options);

}  // namespace norvale::capture
