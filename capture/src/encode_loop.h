// The encoding loop: paced picture ticks, idle skip, host commands, output
// and statistics.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "annexb.h"
#include "control.h"
#include "ltr.h"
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

// What an encoding loop keeps between pictures, on either platform: its ticks against the
// stream's start, the pictures submitted and written, the LTR bookkeeping and the statistics.
struct LoopBook {
  LoopClock::time_point streamStart{};
  std::uint64_t tick = 0;
  std::chrono::nanoseconds interval{};
  std::uint64_t submitted = 0;
  std::uint64_t written = 0;
  unsigned slot = 0;  // of the converter's ring of eight
  std::optional<LoopClock::time_point> lastEncode;
  bool lastActive = false;
  SubmitTimes submitTimes;
  StatsWindow stats;
  LtrState ltr;
  std::vector<std::uint32_t> acks;
  std::optional<int> exitCode;

  // A picture handed to the encoder at `at`.
  void submittedAt(LoopClock::time_point at, bool active) {
    lastEncode = at;
    slot = (slot + 1) % 8;
    ++submitted;
    lastActive = active;
    ++tick;
  }
  // An access unit the encoder made, once written: counted, with its time since submission.
  void unitWritten(std::size_t size, bool idr, LoopClock::time_point now) {
    stats.addUnit(size, idr);
    if (!submitTimes.empty()) {
      stats.addLatency(now - submitTimes.front());
      submitTimes.pop();
    }
    ++written;
  }
};

// Grabs, converts and encodes pictures at the frame rate. With `overlap` (the default) a
// picture's encode and output that would last past the moment the next picture may be
// grabbed run on a thread of the loop's own while the loop waits for the next tick, grabs
// and converts the next picture, so the frame period is the longer of the two parts, not
// their sum. Only one thread touches the encoder at a time: the loop waits for the encode
// in flight before it steers the encoder or hands over a picture.
class EncodeLoop {
 public:
  EncodeLoop(CaptureSource& source, FrameConverter& converter, VideoEncoder& encoder, ControlState& control,
             AnnexBWriter& writer, LoopClock& clock, const CaptureOptions& options);
  ~EncodeLoop();
  EncodeLoop(const EncodeLoop&) = delete;
  EncodeLoop& operator=(const EncodeLoop&) = delete;

  // Runs until a stop request (0) or a size change (3). Errors are thrown.
  int run();

  // Set before run(): false encodes on the loop's thread, one part after the other.
  bool overlap = true;
  // Called with each submitted picture's number and submission instant (for tests).
  std::function<void(std::uint64_t, LoopClock::time_point)> onSubmit;
  // Benchmark timing of each unit; null when off.
  StageLog* stages = nullptr;

 private:
  // A converted picture handed to the encoder.
  struct Job {
    const Picture* picture = nullptr;
    std::uint64_t number = 0;
    LoopClock::time_point submitAt{};
    StageLog::Marks marks;
  };

  bool tick();  // true when a picture was submitted
  // Whether the host asked for a picture whatever the screen does.
  bool commandsForcePicture() const;
  // Passes the host's commands to the encoder; with `forPicture`, also a keyframe request,
  // and returns whether a long-term refresh was asked. The encoder is idle.
  bool takeCommands(bool forPicture);
  void encode(const Job& job);
  void handleOutput(const EncodedUnit& unit, const Job& job);
  void checkStats();
  int shutdown(int code);

  // The encode thread: hand() gives it a job (or runs it here, with `here` or without
  // overlap), settle() waits until it is idle and throws what the last job threw.
  void hand(const Job& job, bool here);
  void settle();
  void encodeThread();
  void stopThread();

  CaptureSource& source_;
  FrameConverter& converter_;
  VideoEncoder& encoder_;
  ControlState& control_;
  AnnexBWriter& writer_;
  LoopClock& clock_;
  const CaptureOptions options_;

  LoopBook b_;
  // How long the last picture's encode and output took (written by the thread that ran it,
  // read by the loop once that job is settled).
  std::chrono::nanoseconds lastEncodeTook_{};

  std::mutex mutex_;  // guards job_, error_ and closing_
  std::condition_variable cv_;
  std::optional<Job> job_;  // handed over, not yet finished
  std::exception_ptr error_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace norvale::capture
