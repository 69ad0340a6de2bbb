#include "convert_libyuv.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace norvale::capture {

namespace {

// One contiguous I420 buffer with its plane pointers.
struct I420Buffer {
  std::vector<std::uint8_t> storage;
  Picture picture;

  void allocate(int width, int height) {
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    storage.assign(static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>(cw) * ch, 0);
    picture.width = width;
    picture.height = height;
    picture.strideY = width;
    picture.strideUV = cw;
    picture.y = storage.data();
    picture.u = picture.y + static_cast<std::size_t>(width) * height;
    picture.v = picture.u + static_cast<std::size_t>(cw) * ch;
  }
};

class LibyuvConverter final : public FrameConverter {
 public:
  LibyuvConverter(Size source, Size output) : source_(source), scale_(!(source == output)) {
    if (output.width == 0 || output.height == 0) throw std::runtime_error("empty output size");
    for (auto& b : ring_) b.allocate(static_cast<int>(output.width), static_cast<int>(output.height));
    if (scale_) full_.allocate(static_cast<int>(source.width), static_cast<int>(source.height));
    const Rect whole{0, 0, static_cast<int>(source.width), static_cast<int>(source.height)};
    pending_.fill(whole);
    fullPending_ = whole;
  }

  const Picture& convert(const BgraFrame& f, unsigned slot) override {
    slot %= ring_.size();
    const Picture& out = ring_[slot].picture;
    if (f.width != static_cast<int>(source_.width) || f.height != static_cast<int>(source_.height))
      throw std::runtime_error("captured picture does not have the source size");
    const Rect whole{0, 0, f.width, f.height};
    const Rect changed = f.dirty ? f.dirty->clipped(f.width, f.height) : whole;
    if (scale_) {
      // The full-size intermediate is written every time; the scaled result is made whole.
      fullPending_.unite(changed);
      convertRegion(f, full_.picture, fullPending_);
      fullPending_ = {};
      if (libyuv::I420Scale(full_.picture.y, full_.picture.strideY, full_.picture.u, full_.picture.strideUV,
                            full_.picture.v, full_.picture.strideUV, full_.picture.width, full_.picture.height, out.y,
                            out.strideY, out.u, out.strideUV, out.v, out.strideUV, out.width, out.height,
                            libyuv::kFilterBox) != 0)
        throw std::runtime_error("I420Scale failed");
      return out;
    }
    // Every ring picture owes the change until it is next written.
    for (auto& p : pending_) p.unite(changed);
    convertRegion(f, out, pending_[slot]);
    pending_[slot] = {};
    return out;
  }

 private:
  // Converts the part of f inside r, widened to even coordinates so chroma samples
  // are computed from whole 2x2 blocks.
  static void convertRegion(const BgraFrame& f, const Picture& target, const Rect& r) {
    if (r.empty()) return;
    int x0 = r.x & ~1, y0 = r.y & ~1;
    int x1 = std::min(r.x + r.width + 1, f.width) & ~1, y1 = std::min(r.y + r.height + 1, f.height) & ~1;
    if (r.x + r.width >= f.width) x1 = f.width;  // an odd right or bottom edge is converted too
    if (r.y + r.height >= f.height) y1 = f.height;
    const std::uint8_t* src = f.data + static_cast<std::ptrdiff_t>(y0) * f.stride + x0 * 4;
    // libyuv's "ARGB" is B, G, R, A in memory, the X11 layout.
    if (libyuv::ARGBToI420(src, f.stride, target.y + static_cast<std::ptrdiff_t>(y0) * target.strideY + x0,
                           target.strideY, target.u + static_cast<std::ptrdiff_t>(y0 / 2) * target.strideUV + x0 / 2,
                           target.strideUV, target.v + static_cast<std::ptrdiff_t>(y0 / 2) * target.strideUV + x0 / 2,
                           target.strideUV, x1 - x0, y1 - y0) != 0)
      throw std::runtime_error("ARGBToI420 failed");
  }

 private:
  Size source_;
  bool scale_;
  std::array<I420Buffer, 8> ring_;
  std::array<Rect, 8> pending_;  // per ring picture: the region changed since it was last written
  I420Buffer full_;
  Rect fullPending_;
};

}  // namespace

std::unique_ptr<FrameConverter> makeLibyuvConverter(Size source, Size output) {
  return std::make_unique<LibyuvConverter>(source, output);
}

}  // namespace norvale::capture
