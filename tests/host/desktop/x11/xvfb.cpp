#include "xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/x11/desktop_x11.h"

namespace norvale::testing {

xvfb::xvfb(const std::string& geometry, int number) {
  installX11Handlers();  // Xlib's thread support must come before the test's first X call
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    dup2(fds[1], 3);  // -displayfd: without CLOEXEC
    std::string geo = geometry;
    if (number >= 0) {
      std::string name = ":" + std::to_string(number);
      execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", geo.c_str(), "-nolisten", "tcp", "-noreset",
            "-displayfd", "3", static_cast<char*>(nullptr));
    } else {
      execl("/usr/bin/Xvfb", "Xvfb", "-screen", "0", geo.c_str(), "-nolisten", "tcp", "-noreset", "-displayfd", "3",
            static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (text.find('\n') == std::string::npos) {
    stop();
    return;
  }
  number_ = std::stoi(text);
  // A new server may answer before its extensions and pointer are ready: wait until XTEST,
  // XFIXES and RANDR are there and a warp lands.
  std::string name = display();
  for (int i = 0; i < 100; i++) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) break;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1, 1);
    XSync(d, False);
    Window r, c;
    int x = -1, y = -1, wx, wy;
    unsigned m;
    int op, ev, err;
    bool at = XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m) && x == 1 && y == 1 &&
              XQueryExtension(d, "XTEST", &op, &ev, &err) && XQueryExtension(d, "XFIXES", &op, &ev, &err) &&
              XQueryExtension(d, "RANDR", &op, &ev, &err);
    XCloseDisplay(d);
    if (at) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

xvfb::~xvfb() { stop(); }

void xvfb::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int runOn(const std::string& display, const std::string& command, std::string* out) {
  std::string cmd = "export DISPLAY=" + display + "; " + command;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int status = pclose(f);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norvale::testing
