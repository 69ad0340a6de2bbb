// X11 connections that survive the server going away: Xlib's default handlers end the
// process on a lost connection or a protocol error; these mark the connection lost instead,
// so that its owner can close it and connect again.
#pragma once
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <string>

namespace norvale {

class x11Conn {
 public:
  // name "" means $DISPLAY.
  explicit x11Conn(std::string name = "") : name_(std::move(name)) {}
  ~x11Conn() { close(); }
  x11Conn(const x11Conn&) = delete;
  x11Conn& operator=(const x11Conn&) = delete;

  // Connects when not connected or when the connection was lost; attempts after a failure
  // are at most one per retryEvery. Returns the usable display or nullptr.
  Display* get(std::chrono::milliseconds retryEvery = std::chrono::milliseconds(1000));
  Display* dpy() const { return dpy_; }
  bool lost() const { return lost_.load(); }
  // True right after get() made a new connection (cleared by the next get()).
  bool fresh() const { return fresh_; }
  // Closes the connection; a lost one only has its socket closed (see the source).
  void close();
  // The display name as connected ("" before the first connection).
  std::string displayName() const;

 private:
  static void onExit(Display*, void* self);
  std::string name_;
  Display* dpy_ = nullptr;
  std::atomic<bool> lost_{false};
  bool fresh_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
  bool tried_ = false;
};

// Installs the process-wide Xlib error handlers (once): protocol errors are ignored, an I/O
// error returns to the connection's exit handler instead of ending the process, and SIGPIPE
// is ignored when nobody set a handler for it.
void installX11Handlers();

}  // namespace norvale
