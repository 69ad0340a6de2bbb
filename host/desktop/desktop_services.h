// The desktop of this process: display geometry, the input injector, the clipboard, the
// pointer and the display probe. Made once, on first use, and shared by every backend
// (the clipboard must outlive backends: on X11 copied text goes with its owner).
#pragma once
#include <memory>

#include "desktop/announcers.h"
#include "desktop/clipboard.h"
#include "desktop/display_map.h"
#include "desktop/input.h"

namespace norvale {

struct desktopServices {
  std::shared_ptr<displayMap> geometry;
  std::shared_ptr<inputInjector> injector;
  std::shared_ptr<clipboardAccess> clipboard;
  std::shared_ptr<pointerSource> pointer;
  std::shared_ptr<displayProbe> probe;
};

std::shared_ptr<desktopServices> processDesktop();

}  // namespace norvale
