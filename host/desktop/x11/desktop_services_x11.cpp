#include <mutex>

#include "desktop/desktop_services.h"
#include "desktop/x11/clipboard_x11.h"
#include "desktop/x11/cursor_x11.h"
#include "desktop/x11/display_bounds_x11.h"
#include "desktop/x11/input_x11.h"

namespace norvale {

std::shared_ptr<desktopServices> processDesktop() {
  static std::once_flag once;
  static std::shared_ptr<desktopServices> d;
  std::call_once(once, [] {
    d = std::make_shared<desktopServices>();
    d->geometry = std::make_shared<displayMap>(std::make_shared<x11DisplayBounds>());
    d->injector = std::make_shared<inputInjector>(d->geometry, x11InputSinkFactory());
    d->clipboard = std::make_shared<cachedClipboard>(std::make_shared<x11Clipboard>());
    d->pointer = std::make_shared<mappedPointer>(d->geometry, std::make_shared<x11Cursor>());
    d->probe = std::make_shared<execDisplayProbe>(1u << 20, std::chrono::seconds(5), "norvale-webrtc-host: [capture] ");
  });
  return d;
}

}  // namespace norvale
