#include "desktop/x11/desktop_x11.h"

#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace norvale {

namespace {
int ignoreError(Display*, XErrorEvent*) { return 0; }
int ioError(Display*) { return 0; }
}  // namespace

void installX11Handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    // Writing to a server that went away raises SIGPIPE, which would end the process
    // before Xlib reports the lost connection; it is ignored unless someone handles it.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(ioError);
  });
}

void x11Conn::onExit(Display*, void* self) { static_cast<x11Conn*>(self)->lost_ = true; }

Display* x11Conn::get(std::chrono::milliseconds retryEvery) {
  fresh_ = false;
  if (dpy_ && !lost_) return dpy_;
  if (dpy_) close();
  auto now = std::chrono::steady_clock::now();
  if (tried_ && now - lastTry_ < retryEvery) return nullptr;
  tried_ = true;
  lastTry_ = now;
  installX11Handlers();
  // A server that has just started sometimes refuses the first connection: two more
  // attempts, 20 ms apart, before waiting for the next interval.
  for (int i = 0; i < 3 && !dpy_; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dpy_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  }
  if (!dpy_) return nullptr;
  lost_ = false;
  XSetIOErrorExitHandler(dpy_, &x11Conn::onExit, this);
  fresh_ = true;
  return dpy_;
}

void x11Conn::close() {
  if (!dpy_) return;
  if (lost_) {
    // After an I/O error XCloseDisplay runs the extensions' close hooks on a broken display
    // and can crash inside them; only the socket is closed and the small record is left.
    ::close(ConnectionNumber(dpy_));
  } else {
    XCloseDisplay(dpy_);
  }
  dpy_ = nullptr;
}

std::string x11Conn::displayName() const {
  if (dpy_) return DisplayString(dpy_);
  return name_;
}

}  // namespace norvale
