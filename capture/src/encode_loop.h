// The encoding loop: paced picture ticks, idle skip, host commands, output
// and statistics.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "annexb.h"
#include "control.h"
#include "options.h"
#include "pacing.h"
#include "pipeline.h"
#include "stage_log.h"
#include "stats.h"

namespace norvale::capture {

// Submission instants of pictures whose access unit has not come out yet;
// a full ring drops its oldest entry.
class SubmitTimes {
 public:
  static constexpr std::size_t kCapacity = 64;
  void push(LoopClock::time_point t) {
    if (size_ == kCapacity) pop();
    items_[(head_ + size_) % kCapacity] = t;
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  LoopClock::time_point front() const { return items_[head_]; }
  void pop() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % kCapacity;
    --size_;
  }

 private:
  std::array<LoopClock::time_point, kCapacity> items_{};
  std::size_t head_ = 0, size_ = 0;
};

class EncodeLoop {
 public:
  EncodeLoop(CaptureSource& source, FrameConverter& converter, VideoEncoder& encoder, ControlState& control,
             AnnexBWriter& writer, LoopClock& clock, const CaptureOptions& options);

  // Runs until a stop request (0) or a size change (3). Errors are thrown.
  int run();

  // Called with each submitted picture's number and submission instant (for tests).
  std::function<void(std::uint64_t, LoopClock::time_point)> onSubmit;
  // Benchmark timing of each unit; null when off.
  StageLog* stages = nullptr;

 private:
  bool tick();  // true when a picture was submitted
  void handleOutput(const EncodedUnit& unit, std::uint64_t pictureNumber);
  void checkStats();
  int shutdown(int code);

  CaptureSource& source_;
  FrameConverter& converter_;
  VideoEncoder& encoder_;
  ControlState& control_;
  AnnexBWriter& writer_;
  LoopClock& clock_;
  const CaptureOptions options_;

  LoopClock::time_point streamStart_{};
  std::uint64_t tick_ = 0;
  std::chrono::nanoseconds interval_;
  std::uint64_t submitted_ = 0;
  std::uint64_t written_ = 0;
  unsigned slot_ = 0;
  std::optional<LoopClock::time_point> lastEncode_;
  bool lastActive_ = false;
  SubmitTimes submitTimes_;
  StatsWindow stats_;
  LtrState ltr_;
  std::vector<std::uint32_t> acks_;
  std::optional<int> exitCode_;
};

}  // namespace norvale::capture
