#include <mutex>

#include "desktop/desktop_services.h"
#include "desktop/win/clipboard_win.h"
#include "desktop/win/cursor_win.h"
#include "desktop/win/display_bounds_win.h"
#include "desktop/win/input_win.h"

namespace norvale {

std::shared_ptr<desktopServices> processDesktop() {
  static std::once_flag once;
  static std::shared_ptr<desktopServices> d;
  std::call_once(once, [] {
    d = std::make_shared<desktopServices>();
    d->geometry = std::make_shared<displayMap>(std::make_shared<winDisplayBounds>());
    d->injector = std::make_shared<inputInjector>(d->geometry, winInputSinkFactory());
    d->clipboard = std::make_shared<cachedClipboard>(std::make_shared<winClipboard>());
    d->pointer = std::make_shared<mappedPointer>(d->geometry, std::make_shared<winCursor>());
    d->probe = std::make_shared<execDisplayProbe>(1u << 20, std::chrono::seconds(5), "norvale-webrtc-host: [capture] ");
  });
  return d;
}

}  // namespace norvale
