// The secure-desktop watch on X11. An X session has no separate secure input desktop
// that takes input away from the host: a screen locker or greeter is an ordinary client
// that grabs the keyboard, and so does every open menu, so a grab is no sign of one. The
// watch reports "not secure" once and ends with its owner.
#include "desktop/desktop_watch.h"

namespace norvale {

std::thread startSecureDesktopWatch(std::function<bool(std::chrono::milliseconds)> waitClosed,
                                    std::function<void(bool secure)> callback) {
  return std::thread([waitClosed = std::move(waitClosed), callback = std::move(callback)] {
    if (waitClosed && waitClosed(std::chrono::milliseconds(0))) return;
    if (callback) callback(false);
  });
}

}  // namespace norvale
