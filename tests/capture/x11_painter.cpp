// norvale-x11-painter: fills an X screen with content for tests and the
// benchmark, until it is killed.
//   --mode still    a fixed picture
//   --mode motion   every pixel changes every frame
//   --mode desktop  a terminal-like text area (a third of the screen) scrolls, the rest is still
//   --fps N         frame rate of motion and desktop (default 30)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string mode = "still";
  int fps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
    if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
  }
  if (fps <= 0) fps = 30;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "painter: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);

  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                ZPixmap, nullptr, &shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(dpy, &shm);
  XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);

  auto paint = [&](int frame) {
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<unsigned*>(img->data + static_cast<long>(y) * img->bytes_per_line);
      for (int x = 0; x < w; ++x) {
        unsigned r = static_cast<unsigned>((x + frame * 5) & 255), g = static_cast<unsigned>((y + frame * 3) & 255);
        unsigned b = static_cast<unsigned>(((x >> 3) ^ (y >> 3)) * 9 + frame * 7) & 255;
        row[x] = (r << 16) | (g << 8) | b;
      }
    }
    XShmPutImage(dpy, win, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), False);
  };
  paint(0);
  XSync(dpy, False);

  const int termX = w / 8, termY = h / 6, termW = w / 2, termH = h * 2 / 3, lineH = 16;
  if (mode == "desktop") {
    XSetForeground(dpy, gc, BlackPixel(dpy, screen));
    XFillRectangle(dpy, win, gc, termX, termY, static_cast<unsigned>(termW), static_cast<unsigned>(termH));
    XSync(dpy, False);
  }
  auto interval = std::chrono::nanoseconds(1000000000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (int frame = 1;; ++frame) {
    next += interval;
    if (mode == "motion") {
      paint(frame);
    } else if (mode == "desktop") {
      XCopyArea(dpy, win, win, gc, termX, termY + lineH, static_cast<unsigned>(termW),
                static_cast<unsigned>(termH - lineH), termX, termY);
      XSetForeground(dpy, gc, BlackPixel(dpy, screen));
      XFillRectangle(dpy, win, gc, termX, termY + termH - lineH, static_cast<unsigned>(termW),
                     static_cast<unsigned>(lineH));
      XSetForeground(dpy, gc, 0x00e0e0e0);
      char text[200];
      std::snprintf(text, sizeof text,
                    "%06d  build step %d: compiling src/module_%03d.cpp ... ok  [%d files, %d warnings]", frame,
                    frame % 977, frame % 313, frame * 7 % 1000, frame % 3);
      XDrawString(dpy, win, gc, termX + 4, termY + termH - 4, text, static_cast<int>(std::strlen(text)));
    } else {
      XSync(dpy, False);
      std::this_thread::sleep_for(std::chrono::seconds(3600));
      continue;
    }
    XSync(dpy, False);
    std::this_thread::sleep_until(next);
  }
}
