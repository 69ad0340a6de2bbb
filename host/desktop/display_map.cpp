#include "desktop/display_map.h"

#include <algorithm>

namespace norvale {

std::vector<mon> primaryFirst(std::vector<mon> list) {
  auto it = std::find_if(list.begin(), list.end(), [](const mon& m) { return m.primary; });
  if (it != list.end() && it != list.begin()) std::rotate(list.begin(), it, it + 1);
  return list;
}

static double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

bool normalizePointer(double px, double py, bool capValid, const screenRect& cap, bool virtValid,
                      const screenRect& virt, double& x, double& y) {
  if (capValid) {
    x = (px - cap.X) / (cap.W - 1);
    y = (py - cap.Y) / (cap.H - 1);
    return true;
  }
  if (virtValid) {
    x = clamp01((px - virt.X) / (virt.W - 1));
    y = clamp01((py - virt.Y) / (virt.H - 1));
    return true;
  }
  return false;
}

displayMap::displayMap(std::shared_ptr<displayBounds> bounds, clockFn now)
    : bounds_(std::move(bounds)),
      now_(now ? std::move(now) : clockFn([] { return std::chrono::steady_clock::now(); })) {}

bool displayMap::virtualScreen(screenRect& r) {
  screenRect v;
  if (!bounds_ || !bounds_->virtualScreen(v) || !(v.W > 1 && v.H > 1)) return false;
  r = v;
  return true;
}

std::vector<screenRect> displayMap::displayRects() {
  std::vector<mon> list;
  {
    std::lock_guard<std::mutex> lk(monMu_);
    if (bounds_) list = bounds_->monitors();
  }
  list = primaryFirst(std::move(list));
  std::vector<screenRect> out;
  out.reserve(list.size());
  for (auto& m : list) out.push_back(m.rect);
  return out;
}

void displayMap::setCaptureDisplay(int index) {
  std::lock_guard<std::mutex> lk(capMu_);
  index_ = index;
  stale_ = true;
}

int displayMap::captureDisplay() {
  std::lock_guard<std::mutex> lk(capMu_);
  return index_;
}

bool displayMap::captureDisplayRect(screenRect& r) {
  std::lock_guard<std::mutex> lk(capMu_);
  auto now = now_();
  if (stale_ || now - cachedAt_ > std::chrono::nanoseconds(999'999'999)) {
    auto rects = displayRects();
    auto usable = [](const screenRect& s) { return s.W > 1 && s.H > 1; };
    if (index_ >= 0 && static_cast<size_t>(index_) < rects.size() && usable(rects[index_])) {
      cached_ = rects[index_];
      cachedValid_ = true;
    } else if (!rects.empty() && usable(rects[0])) {
      cached_ = rects[0];
      cachedValid_ = true;
    } else {
      cached_ = {};
      cachedValid_ = false;
    }
    cachedAt_ = now;
    stale_ = false;
  }
  r = cached_;
  return cachedValid_;
}

bool displayMap::cursorPosition(cursorReader& pointer, double& x, double& y) {
  double px = 0, py = 0;
  if (!pointer.position(px, py)) return false;
  screenRect cap, virt;
  bool capValid = captureDisplayRect(cap);
  bool virtValid = !capValid && virtualScreen(virt);
  return normalizePointer(px, py, capValid, cap, virtValid, virt, x, y);
}

}  // namespace norvale
