#include "desktop_x11.h"

#include <mutex>

namespace norvale {

namespace {
int ignoreError(Display*, XErrorEvent*) { return 0; }
int ioError(Display*) { return 0; }
}  // namespace

void installX11Handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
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
  dpy_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (!dpy_) return nullptr;
  lost_ = false;
  XSetIOErrorExitHandler(dpy_, &x11Conn::onExit, this);
  fresh_ = true;
  return dpy_;
}

void x11Conn::close() {
  if (!dpy_) return;
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
}

std::string x11Conn::displayName() const {
  if (dpy_) return DisplayString(dpy_);
  return name_;
}

}  // namespace norvale
