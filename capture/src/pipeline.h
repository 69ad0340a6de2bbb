// The parts the encoding loop drives: capture source, converter, encoder.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ltr.h"

namespace norvale::capture {

// A rectangle in picture coordinates; empty when width or height is 0.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // Grows this rectangle to the bounding box of both.
  void unite(const Rect& o) {
    if (o.empty()) return;
    if (empty()) {
      *this = o;
      return;
    }
    int right = std::max(x + width, o.x + o.width), bottom = std::max(y + height, o.y + o.height);
    x = std::min(x, o.x);
    y = std::min(y, o.y);
    width = right - x;
    height = bottom - y;
  }
  // Clips to the area [0, w) x [0, h).
  Rect clipped(int w, int h) const {
    int left = std::max(x, 0), top = std::max(y, 0);
    int right = std::min(x + width, w), bottom = std::min(y + height, h);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
  }
};

// A captured picture in memory: 4 bytes per pixel, B G R X.
struct BgraFrame {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  // The part that may differ from the picture the previous frame() call returned;
  // nothing means unknown (all of it).
  std::optional<Rect> dirty;
};

// A planar 4:2:0 picture owned by the converter.
struct Picture {
  std::uint8_t* y = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
  int strideY = 0;
  int strideUV = 0;
  int width = 0;
  int height = 0;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Checks for a new picture; afterwards frame() holds the latest one.
  virtual bool poll() = 0;
  // Whether the display tells of its changes as they happen (waitForChange works).
  virtual bool reportsChanges() const { return false; }
  // Waits at most `timeout` for the display to report a change; true once it did. The
  // change itself is taken up by the next poll().
  virtual bool waitForChange(std::chrono::nanoseconds) { return false; }
  // The description of a size change of the captured display, once one happened.
  virtual std::optional<std::string> sizeChange() const = 0;
  // The latest picture, with the region changed since the previous call.
  virtual BgraFrame frame() = 0;
  virtual void close() = 0;
};

class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  // Scales and converts into ring slot `slot` (0..7) and returns that picture.
  virtual const Picture& convert(const BgraFrame& frame, unsigned slot) = 0;
};

struct EncodedUnit {
  std::span<const std::uint8_t> bytes;  // valid until the next encode
  LtrReport ltr;
};

// Errors are thrown as std::runtime_error and end the run as fatal.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual void requestKeyframe() = 0;
  virtual void changeBitrate(std::uint32_t bps) = 0;
  virtual std::uint32_t targetBitrate() const = 0;
  // The peak bitrate the encoder has in force.
  virtual std::uint32_t peakBitrate() const = 0;
  virtual bool ltrActive() const = 0;
  // Asks that the next picture reference only the long-term frame in this slot;
  // false when the encoder cannot do exactly that.
  virtual bool useLtr(int slot, const LtrSlot& frame) = 0;
  // Asks that the next picture be stored as long-term frame, preferably in this
  // slot (whose current frame it overwrites). Without this call before a
  // picture, the encoder stores none (keyframes aside).
  virtual void markLtr(int slot, const LtrSlot& current) = 0;
  // Tells the encoder the host holds this long-term frame.
  virtual void confirmLtr(int slot, const LtrSlot& frame) = 0;
  // Encodes one picture; returns its access unit, or nothing when the encoder dropped it.
  virtual std::optional<EncodedUnit> encode(const Picture& picture, std::uint64_t pictureNumber) = 0;
  virtual void endStreaming() = 0;
};

}  // namespace norvale::capture
