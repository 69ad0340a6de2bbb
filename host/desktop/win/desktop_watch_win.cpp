// The secure-desktop watch on Windows: every 300 ms the name of the input desktop; any name
// other than "Default" (the logon and elevation screens are "Winlogon") is secure. The first
// result is always reported, later ones when they differ; a poll that cannot open the input
// desktop reports nothing.
#include <windows.h>

#include "desktop/desktop_watch.h"
#include "desktop/win/input_win.h"

namespace norvale {

namespace {

bool isSecureName(const std::string& name) { return !name.empty() && _stricmp(name.c_str(), "Default") != 0; }

}  // namespace

std::thread startSecureDesktopWatch(std::function<bool(std::chrono::milliseconds)> waitClosed,
                                    std::function<void(bool secure)> callback) {
  return std::thread([waitClosed = std::move(waitClosed), callback = std::move(callback)] {
    bool reported = false, last = false;
    for (;;) {
      std::string name;
      HDESK d = openInputDesktop(name);
      if (d) {
        CloseDesktop(d);
        bool secure = isSecureName(name);
        if (!reported || secure != last) {
          reported = true;
          last = secure;
          if (callback) callback(secure);
        }
      }
      if (!waitClosed || waitClosed(std::chrono::milliseconds(300))) return;
    }
  });
}

}  // namespace norvale
