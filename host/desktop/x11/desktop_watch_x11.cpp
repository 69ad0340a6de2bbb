#include "desktop/x11/desktop_watch_x11.h"

namespace norvale {

std::thread startSecureDesktopWatch(std::function<bool(std::chrono::milliseconds)> waitClosed,
                                    std::function<void(bool secure)> callback) {
  return std::thread([waitClosed = std::move(waitClosed), callback = std::move(callback)] {
    if (waitClosed && waitClosed(std::chrono::milliseconds(0))) return;
    if (callback) callback(false);
  });
}

}  // namespace norvale
