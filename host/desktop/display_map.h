// Display geometry: the display list with the primary first, the display being captured
// (with a one-second cache of its rectangle) and the pointer position relative to it.
// The system reads sit behind displayBounds and cursorReader.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvale {

// A rectangle in virtual-screen pixels.
struct screenRect {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  bool operator==(const screenRect&) const = default;
};

struct mon {
  screenRect rect;
  bool primary = false;
};

// What the window system reports about its screens.
class displayBounds {
 public:
  virtual ~displayBounds() = default;
  // The whole virtual screen; false when it cannot be read.
  virtual bool virtualScreen(screenRect& r) = 0;
  // Every monitor in the order the system reports them.
  virtual std::vector<mon> monitors() = 0;
};

// The pointer as the window system reports it.
class cursorReader {
 public:
  virtual ~cursorReader() = default;
  // Pointer position in virtual-screen pixels.
  virtual bool position(double& px, double& py) = 0;
  // Shape name ("arrow", "ibeam", …) or "" when hidden or not a known shape.
  virtual std::string shape() = 0;
};

// The monitors with the first primary one moved to the front, the others in their order.
std::vector<mon> primaryFirst(std::vector<mon> list);

// Pointer position (px, py) normalised against the capture rectangle when it is valid (not
// clamped), else against the virtual screen when that is valid (clamped to 0..1).
bool normalizePointer(double px, double py, bool capValid, const screenRect& cap, bool virtValid,
                      const screenRect& virt, double& x, double& y);

class displayMap {
 public:
  using clockFn = std::function<std::chrono::steady_clock::time_point()>;
  explicit displayMap(std::shared_ptr<displayBounds> bounds, clockFn now = nullptr);

  // Valid when width and height are both greater than 1.
  bool virtualScreen(screenRect& r);
  // Display rectangles in display-list order (index 0 is the primary).
  std::vector<screenRect> displayRects();
  // Selects the display being captured; the next capture-rectangle read rebuilds the cache.
  void setCaptureDisplay(int index);
  int captureDisplay();
  // The cached rectangle of the captured display (rebuilt when a second old).
  bool captureDisplayRect(screenRect& r);
  // The pointer normalised to the captured display (see normalizePointer).
  bool cursorPosition(cursorReader& pointer, double& x, double& y);

 private:
  std::shared_ptr<displayBounds> bounds_;
  clockFn now_;
  std::mutex monMu_;  // the monitor collection; taken inside capMu_, never the other way
  std::mutex capMu_;
  int index_ = 0;
  screenRect cached_;
  bool cachedValid_ = false;
  std::chrono::steady_clock::time_point cachedAt_{};
  bool stale_ = true;
};

}  // namespace norvale
