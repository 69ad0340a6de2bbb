// Draws the current wall-clock time (milliseconds, low 32 bits) as a barcode at the top
// left of the screen, once per frame: 32 bars of 40×80 pixels, white = 1, most
// significant bit first, between a white and a black reference bar. The rest of the
// window is mid grey; with "strip" the window is only the barcode's 80 rows, so that what
// another program draws on the rest of the screen shows. Used by the glass-to-glass
// benchmark.
//   stamp_painter [fps] [strip]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int fps = argc > 1 ? atoi(argv[1]) : 60;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int s = DefaultScreen(d);
  int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  if (argc > 2 && std::string(argv[2]) == "strip") h = 80;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x808080;
  Window win = XCreateWindow(d, RootWindow(d, s), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);
  auto start = std::chrono::steady_clock::now();
  for (long n = 0;; n++) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    uint32_t v = static_cast<uint32_t>(ms);
    XSetForeground(d, gc, 0xFFFFFF);
    XFillRectangle(d, win, gc, 0, 0, 40, 80);
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, win, gc, 40, 0, 40, 80);
    for (int b = 0; b < 32; b++) {
      XSetForeground(d, gc, (v >> (31 - b)) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(d, win, gc, 80 + b * 40, 0, 40, 80);
    }
    XSync(d, False);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L / fps) * (n + 1));
  }
}
