// The desktop's test client: a full-screen window whose left half is pure red and right
// half pure blue. It prints what reaches it, one line each, on standard output:
//   ready
//   key <keysym name>          for every key press
//   button <n> <x> <y>         for every button press (root coordinates)
//   motion <x> <y>             for every pointer motion
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  int s = DefaultScreen(d);
  int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  XSetWindowAttributes a{};
  a.background_pixel = 0x0000FF;
  a.event_mask = KeyPressMask | ButtonPressMask | PointerMotionMask | ExposureMask;
  Window win = XCreateWindow(d, RootWindow(d, s), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, 0xFF0000);
  bool announced = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        XFillRectangle(d, win, gc, 0, 0, w / 2, h);
        XSetInputFocus(d, win, RevertToParent, CurrentTime);
        XFlush(d);
        if (!announced) {
          printf("ready\n");
          fflush(stdout);
          announced = true;
        }
        break;
      case KeyPress: {
        KeySym ks = XLookupKeysym(&e.xkey, 0);
        char buf[16] = {};
        KeySym typed;
        XLookupString(&e.xkey, buf, sizeof buf - 1, &typed, nullptr);
        const char* name = XKeysymToString(typed ? typed : ks);
        printf("key %s\n", name ? name : "?");
        fflush(stdout);
        break;
      }
      case ButtonPress:
        printf("button %u %d %d\n", e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
        fflush(stdout);
        break;
      case MotionNotify:
        printf("motion %d %d\n", e.xmotion.x_root, e.xmotion.y_root);
        fflush(stdout);
        break;
    }
  }
}
