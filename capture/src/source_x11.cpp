#include "source_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "log.h"

namespace norvale::capture {

namespace {

// X protocol errors (a grab outside the screen after a resize, for example)
// are counted instead of ending the process.
std::atomic<int> g_xErrors{0};
int countXError(Display*, XErrorEvent*) {
  g_xErrors.fetch_add(1);
  return 0;
}

// The connection to the X server is gone (the server ended): Xlib cannot go on after
// this handler, so the run ends here with the fatal line.
int connectionLost(Display*) {
  logLine("fatal: lost the connection to the X server");
  std::_Exit(1);
}

std::vector<DisplayInfo> monitorsOf(Display* dpy, Window root) {
  std::vector<DisplayInfo> list;
  int eventBase, errorBase;
  if (XRRQueryExtension(dpy, &eventBase, &errorBase)) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const auto& m = monitors[i];
      list.push_back({m.x, m.y, m.width, m.height, m.primary != 0, m.name});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (list.empty()) {
    XWindowAttributes wa;
    if (XGetWindowAttributes(dpy, root, &wa)) list.push_back({0, 0, wa.width, wa.height, true, 0});
  }
  primaryFirst(list);
  return list;
}

class X11Source final : public CaptureSource {
 public:
  explicit X11Source(const CaptureOptions& options) : cursor_(options.cursor) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
      const char* name = std::getenv("DISPLAY");
      throw std::runtime_error(std::string("cannot open X display ") + (name ? name : "(DISPLAY not set)"));
    }
    XSetErrorHandler(countXError);
    XSetIOErrorHandler(connectionLost);
    root_ = DefaultRootWindow(dpy_);
    auto list = monitorsOf(dpy_, root_);
    if (list.empty()) throw std::runtime_error("X display has no monitor");
    monitor_ = options.display < list.size() ? list[options.display] : list[0];
    if (monitor_.width <= 0 || monitor_.height <= 0) throw std::runtime_error("monitor has no area");

    if (!XShmQueryExtension(dpy_)) throw std::runtime_error("X server lacks MIT-SHM");
    Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    image_ = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(monitor_.width), static_cast<unsigned>(monitor_.height));
    if (!image_) throw std::runtime_error("XShmCreateImage failed");
    if (image_->bits_per_pixel != 32)
      throw std::runtime_error("unsupported X pixel format: " + std::to_string(image_->bits_per_pixel) +
                               " bits per pixel");
    shm_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) throw std::runtime_error(std::string("shmget failed: ") + std::strerror(errno));
    {
      // The segment is marked for removal on every way out of this block, so that it
      // disappears with the last detach, also after a crash or a failed attach: a
      // host that relaunches a failing capture cannot pile segments up.
      struct RemoveSegment {
        int id;
        ~RemoveSegment() { shmctl(id, IPC_RMID, nullptr); }
      } removeSegment{shm_.shmid};
      shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
      if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
        shm_.shmaddr = image_->data = nullptr;
        throw std::runtime_error(std::string("shmat failed: ") + std::strerror(errno));
      }
      shm_.readOnly = False;
      if (!XShmAttach(dpy_, &shm_)) throw std::runtime_error("XShmAttach failed");
      XSync(dpy_, False);  // the server has attached before the segment is marked
      attached_ = true;
    }

    // A pixmap over the same shared memory lets the server copy just the changed
    // rectangles into the picture; without one, every grab reads the whole monitor.
    int major, minor;
    Bool pixmaps = False;
    if (XShmQueryVersion(dpy_, &major, &minor, &pixmaps) && pixmaps && XShmPixmapFormat(dpy_) == ZPixmap) {
      int before = g_xErrors.load();
      pixmap_ = XShmCreatePixmap(dpy_, root_, shm_.shmaddr, &shm_, static_cast<unsigned>(monitor_.width),
                                 static_cast<unsigned>(monitor_.height), static_cast<unsigned>(depth));
      XGCValues values{};
      values.subwindow_mode = IncludeInferiors;
      copyGc_ = XCreateGC(dpy_, pixmap_, GCSubwindowMode, &values);
      XSync(dpy_, False);
      if (g_xErrors.load() != before) {
        XFreeGC(dpy_, copyGc_);
        XFreePixmap(dpy_, pixmap_);
        copyGc_ = nullptr;
        pixmap_ = 0;
        XSync(dpy_, False);
      }
    }

    int errorBase;
    if (XDamageQueryExtension(dpy_, &damageEvent_, &errorBase)) {
      damage_ = XDamageCreate(dpy_, root_, XDamageReportRawRectangles);
    } else {
      logLine("X server lacks DAMAGE: every tick counts as a new picture");
    }
    if (cursor_) {
      int fixesEvent;
      if (XFixesQueryExtension(dpy_, &fixesEvent, &errorBase)) {
        fixesEvent_ = fixesEvent;
        XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
      } else {
        logLine("X server lacks XFIXES: the pointer is not drawn");
        cursor_ = false;
      }
    }
    if (!grab()) throw std::runtime_error("first X11 grab failed");
    lastSizeCheck_ = std::chrono::steady_clock::now();
  }

  ~X11Source() override { close(); }

  bool poll() override {
    if (!dpy_) return false;
    takeEvents();
    const bool damaged = damage_ == 0 || damaged_;
    damaged_ = false;
    if (damage_ && damaged) XDamageSubtract(dpy_, damage_, None, None);

    bool pointerChanged = false;
    if (cursor_) pointerChanged = updatePointer();

    auto now = std::chrono::steady_clock::now();
    if (now - lastSizeCheck_ >= std::chrono::seconds(1)) {
      lastSizeCheck_ = now;
      checkSize();
      if (sizeChange_) return false;
    }
    if (!damaged && !pointerChanged && !regrab_) return false;
    return grab();
  }

  bool reportsChanges() const override { return damage_ != 0; }

  // Damage on the monitor, read from the connection as it comes (poll() is given the
  // connection's descriptor only when Xlib holds no event already read).
  bool waitForChange(std::chrono::nanoseconds timeout) override {
    if (!dpy_ || !damage_) return false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      takeEvents();
      if (damaged_) {
        settle(end);
        return true;
      }
      const auto left = end - std::chrono::steady_clock::now();
      if (left.count() <= 0 || !eventWithin(left)) return false;
    }
  }

  std::optional<std::string> sizeChange() const override { return sizeChange_; }

  BgraFrame frame() override {
    BgraFrame f{reinterpret_cast<const std::uint8_t*>(image_->data), image_->bytes_per_line, monitor_.width,
                monitor_.height, dirty_};
    // Without DAMAGE nothing is known about what changed.
    dirty_ = damage_ ? std::optional<Rect>(Rect{}) : std::nullopt;
    return f;
  }

  void close() override {
    if (!dpy_) return;
    if (cursorImage_) XFree(cursorImage_);
    cursorImage_ = nullptr;
    if (damage_) XDamageDestroy(dpy_, damage_);
    damage_ = 0;
    if (copyGc_) XFreeGC(dpy_, copyGc_);
    copyGc_ = nullptr;
    if (pixmap_) XFreePixmap(dpy_, pixmap_);
    pixmap_ = 0;
    if (attached_) XShmDetach(dpy_, &shm_);
    attached_ = false;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  bool intersects(const XRectangle& r) const {
    return r.x < monitor_.x + monitor_.width && r.x + r.width > monitor_.x && r.y < monitor_.y + monitor_.height &&
           r.y + r.height > monitor_.y;
  }

  // Adds a region (monitor coordinates) to what the next frame() reports as changed.
  void markDirty(const Rect& r) {
    if (dirty_) dirty_->unite(r.clipped(monitor_.width, monitor_.height));
  }

  bool grab() {
    // Only the changed rectangles are copied when the server reports changes and a
    // shared pixmap exists; a full read after a failure or a move, and once every
    // 300 grabs as a guard against a change the server did not report. After a full
    // read the whole picture counts as changed.
    bool partial = pixmap_ && damage_ && !regrab_ && grabs_ % 300 != 0;
    if (cursor_) toCopy_.unite(pointerRect_.clipped(monitor_.width, monitor_.height));
    if (!partial) dirty_.reset();
    int before = g_xErrors.load();
    bool ok;
    if (partial) {
      if (!toCopy_.empty())
        XCopyArea(dpy_, root_, pixmap_, copyGc_, monitor_.x + toCopy_.x, monitor_.y + toCopy_.y,
                  static_cast<unsigned>(toCopy_.width), static_cast<unsigned>(toCopy_.height), toCopy_.x, toCopy_.y);
      XSync(dpy_, False);
      ok = g_xErrors.load() == before;
    } else {
      ok = XShmGetImage(dpy_, root_, image_, monitor_.x, monitor_.y, AllPlanes) && g_xErrors.load() == before;
    }
    ++grabs_;
    toCopy_ = {};
    if (!ok) {
      regrab_ = true;
      if (++failures_ == 5 && !blind_) {
        blind_ = true;
        logLine("[capture-state] blind");
      }
      return false;
    }
    regrab_ = false;
    failures_ = 0;
    if (blind_) {
      blind_ = false;
      logLine("[capture-state] live");
    }
    if (cursor_) {
      markDirty(pointerRect_);  // the pointer's old place, now grabbed without it
      drawPointer();
      markDirty(pointerRect_);
    }
    return true;
  }

  // Returns true when the pointer moved or changed its shape.
  bool updatePointer() {
    Window rootRet, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy_, root_, &rootRet, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    bool changed = rx != pointerX_ || ry != pointerY_ || cursorShapeStale_;
    pointerX_ = rx;
    pointerY_ = ry;
    return changed;
  }

  void drawPointer() {
    if (cursorShapeStale_ || !cursorImage_) {
      if (cursorImage_) XFree(cursorImage_);
      cursorImage_ = XFixesGetCursorImage(dpy_);
      cursorShapeStale_ = false;
    }
    pointerRect_ = {};
    if (!cursorImage_) return;
    const XFixesCursorImage* c = cursorImage_;
    int left = pointerX_ - c->xhot - monitor_.x;
    int top = pointerY_ - c->yhot - monitor_.y;
    pointerRect_ = {left, top, c->width, c->height};
    auto* base = reinterpret_cast<std::uint8_t*>(image_->data);
    for (int cy = 0; cy < c->height; ++cy) {
      int y = top + cy;
      if (y < 0 || y >= monitor_.height) continue;
      std::uint8_t* row = base + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line;
      for (int cx = 0; cx < c->width; ++cx) {
        int x = left + cx;
        if (x < 0 || x >= monitor_.width) continue;
        auto argb = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);  // premultiplied
        std::uint32_t a = argb >> 24;
        if (a == 0) continue;
        std::uint8_t* p = row + x * 4;
        for (int k = 0; k < 3; ++k) {
          std::uint32_t s = (argb >> (8 * k)) & 0xFF;
          p[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + p[k] * (255 - a) / 255));
        }
      }
    }
  }

  void checkSize() {
    auto list = monitorsOf(dpy_, root_);
    const DisplayInfo* same = nullptr;
    for (const auto& m : list) {
      if (m.nameAtom == monitor_.nameAtom) {
        same = &m;
        break;
      }
    }
    int w = same ? same->width : 0, h = same ? same->height : 0;
    if (w != monitor_.width || h != monitor_.height) {
      sizeChange_ = "X11 source size changed " + std::to_string(monitor_.width) + "x" +
                    std::to_string(monitor_.height) + "→" + std::to_string(w) + "x" + std::to_string(h);
    } else if (same && (same->x != monitor_.x || same->y != monitor_.y)) {
      monitor_.x = same->x;  // moved without resizing: follow it
      monitor_.y = same->y;
      regrab_ = true;
    }
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  DisplayInfo monitor_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  // A drawing is often many requests, each reported on its own: the picture is taken once the
  // connection has been quiet for a millisecond (or at `end`), not half drawn.
  void settle(std::chrono::steady_clock::time_point end) {
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left.count() <= 0 || !eventWithin(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1))))
        return;
      takeEvents();
    }
  }

  // Whether Xlib holds an event or the connection brings one within `wait` (an interrupted
  // wait counts as one: the caller reads and looks again).
  bool eventWithin(std::chrono::nanoseconds wait) {
    if (XPending(dpy_) > 0) return true;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec ts{static_cast<time_t>(s.count()), static_cast<long>((wait - s).count())};
    pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
    return ::ppoll(&pfd, 1, &ts, nullptr) != 0;
  }

  // Reads every event Xlib has or can read without waiting: damage on the monitor joins the
  // region to copy and sets damaged_, a new pointer shape marks the shape stale.
  void takeEvents() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (damage_ && ev.type == damageEvent_ + XDamageNotify) {
        const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
        if (intersects(d->area)) {
          damaged_ = true;
          Rect r{d->area.x - monitor_.x, d->area.y - monitor_.y, d->area.width, d->area.height};
          markDirty(r);
          toCopy_.unite(r.clipped(monitor_.width, monitor_.height));
        }
      } else if (cursor_ && ev.type == fixesEvent_ + XFixesCursorNotify) {
        cursorShapeStale_ = true;
      }
    }
  }

  Damage damage_ = 0;
  bool damaged_ = false;  // damage read since the last poll()
  int damageEvent_ = 0;
  int fixesEvent_ = 0;
  bool cursor_ = false;
  bool cursorShapeStale_ = true;
  XFixesCursorImage* cursorImage_ = nullptr;
  int pointerX_ = -1, pointerY_ = -1;
  Rect pointerRect_;           // where the pointer was drawn into the picture (monitor coordinates)
  std::optional<Rect> dirty_;  // changed since the last frame(); nothing = all of it
  Rect toCopy_;                // changed since the last grab
  Pixmap pixmap_ = 0;          // the shared memory as a server pixmap, when the server offers that
  GC copyGc_ = nullptr;
  std::uint64_t grabs_ = 0;
  int failures_ = 0;
  bool blind_ = false;
  bool regrab_ = false;
  std::optional<std::string> sizeChange_;
  std::chrono::steady_clock::time_point lastSizeCheck_;
};

}  // namespace

std::vector<DisplayInfo> x11DisplayList() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  auto list = monitorsOf(dpy, DefaultRootWindow(dpy));
  XCloseDisplay(dpy);
  return list;
}

std::unique_ptr<CaptureSource> openX11Source(const CaptureOptions& options) {
  return std::make_unique<X11Source>(options);
}

}  // namespace norvale::capture
