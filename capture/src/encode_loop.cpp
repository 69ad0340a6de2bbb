#include "encode_loop.h"

#include <utility>

#include "log.h"

namespace norvale::capture {

EncodeLoop::EncodeLoop(CaptureSource& source, FrameConverter& converter, VideoEncoder& encoder, ControlState& control,
                       AnnexBWriter& writer, LoopClock& clock, const CaptureOptions& options)
    : source_(source),
      converter_(converter),
      encoder_(encoder),
      control_(control),
      writer_(writer),
      clock_(clock),
      options_(options) {
  b_.interval = tickInterval(options.fps);
  b_.ltr.enabled = encoder.ltrActive();
  b_.ltr.nextId = initialLtrIdNow();
  b_.acks.reserve(16);
}

EncodeLoop::~EncodeLoop() { stopThread(); }

int EncodeLoop::run() {
  b_.streamStart = clock_.now();
  b_.stats.restart(b_.streamStart);
  b_.ltr.lastMark = b_.streamStart;  // no mark in the first second
  if (overlap && !thread_.joinable()) thread_ = std::thread([this] { encodeThread(); });
  for (;;) {
    if (control_.stopRequested.load()) return shutdown(0);
    tick();
    if (b_.exitCode) return shutdown(*b_.exitCode);
  }
}

bool EncodeLoop::commandsForcePicture() const {
  return !options_.idleSkip || control_.idrRequested.load() || control_.ltrRefreshRequested.load();
}

bool EncodeLoop::takeCommands(bool forPicture) {
  if (forPicture && control_.idrRequested.exchange(false)) encoder_.requestKeyframe();
  control_.takeAcks(b_.acks);
  if (!b_.acks.empty()) {
    unsigned confirmed = b_.ltr.applyAcks(b_.acks);
    for (int s = 0; s < 2; ++s)
      if (confirmed & (1u << s)) encoder_.confirmLtr(s, b_.ltr.slots[s]);
  }
  const bool refresh = forPicture && control_.ltrRefreshRequested.exchange(false);
  if (std::uint32_t bps = control_.pendingBitrate.exchange(0)) encoder_.changeBitrate(bps);
  return refresh;
}

bool EncodeLoop::tick() {
  for (;;) {
    if (control_.stopRequested.load()) return false;

    // Ticks the loop missed (a stall, an encode longer than the interval) are not made up
    // with pictures back to back: it goes on from the tick it is in.
    const LoopClock::time_point scheduled = b_.streamStart + b_.tick * b_.interval;
    if (const auto late = clock_.now() - scheduled; late >= b_.interval) b_.tick += late / b_.interval;
    const LoopClock::time_point due = b_.streamStart + b_.tick * b_.interval;
    LoopClock::time_point start = due;
    if (source_.reportsChanges()) {
      // A change the display reports during the interval before the tick is grabbed at once,
      // not at the tick: a picture drawn just after a tick would otherwise wait most of an
      // interval. Each tick still takes one picture at most, so the rate stays the frame rate.
      const auto from = due - b_.interval;
      if (from > clock_.now()) clock_.sleepUntil(from);
      const auto left = due - clock_.now();
      if (left.count() > 0 && source_.waitForChange(left))
        start = std::min(clock_.now(), due);
      else if (due > clock_.now())
        clock_.sleepUntil(due);
    } else if (due > clock_.now()) {
      clock_.sleepUntil(due);
    }

    bool isNew = source_.poll();
    Job job;
    if (stages) {
      job.marks.markAt(StageLog::kDue, start);
      job.marks.mark(StageLog::kGrabbed);
    }
    if (auto change = source_.sizeChange()) {
      logLine("[diag] " + *change + " — exiting so the host relaunches capture at the new size");
      b_.exitCode = 3;
      return false;
    }

    const auto now = clock_.now();
    bool must = commandsForcePicture();
    if (!shouldEncode(b_.lastEncode, must, isNew, b_.lastActive, now)) {
      // The host may answer the picture being encoded with a command for this one.
      settle();
      must = commandsForcePicture();
      if (!shouldEncode(b_.lastEncode, must, isNew, b_.lastActive, now)) {
        takeCommands(false);
        ++b_.tick;
        checkStats();
        continue;
      }
    }

    job.picture = &converter_.convert(source_.frame(), b_.slot);
    if (stages) job.marks.mark(StageLog::kConverted);
    settle();
    if (control_.stopRequested.load()) return false;  // asked while the last picture was written
    const bool refresh = takeCommands(true);
    job.number = b_.submitted;
    job.submitAt = clock_.now();
    if (refresh) {
      // A refresh references the newest frame every device holds, else the other
      // one they hold (the encoder may not be able to use the newest yet), or is a
      // keyframe.
      bool referenced = false;
      if (auto s = b_.ltr.newestAcknowledged()) {
        referenced = encoder_.useLtr(*s, b_.ltr.slots[*s]);
        const int other = 1 - *s;
        if (!referenced && b_.ltr.slots[other].state == LtrSlotState::Acknowledged)
          referenced = encoder_.useLtr(other, b_.ltr.slots[other]);
      }
      if (referenced) {
        b_.ltr.refreshPending = true;
        b_.ltr.refreshPicture = job.number;
      } else {
        encoder_.requestKeyframe();
      }
    } else if (b_.ltr.markDue(job.submitAt)) {
      // Asked for on every picture until a mark comes out: the encoder may hold
      // one back while its previous mark waits for an answer.
      const int s = b_.ltr.slotToMark();
      encoder_.markLtr(s, b_.ltr.slots[s]);
    }
    if (onSubmit) onSubmit(job.number, job.submitAt);
    b_.submitTimes.push(job.submitAt);
    b_.submittedAt(job.submitAt, isNew || must);
    // On this thread when the encode, as long as the last one took, ends before the next
    // picture may be grabbed (a wake-up of the encode thread costs a fraction of a
    // millisecond); on the encode thread otherwise.
    const auto nextGrab = source_.reportsChanges() ? due : due + b_.interval;
    hand(job, job.submitAt + lastEncodeTook_ <= nextGrab);
    return true;
  }
}

void EncodeLoop::encode(const Job& job) {
  const auto start = clock_.now();
  auto unit = encoder_.encode(*job.picture, job.number);
  if (unit) {
    handleOutput(*unit, job);
  } else if (!b_.submitTimes.empty()) {
    b_.submitTimes.pop();  // the encoder dropped this picture: no access unit will follow
  }
  lastEncodeTook_ = clock_.now() - start;
}

void EncodeLoop::handleOutput(const EncodedUnit& unit, const Job& job) {
  StageLog::Marks marks = job.marks;
  if (stages) marks.mark(StageLog::kEncoded);
  bool idr = containsIdr(unit.bytes);
  std::string diagnostic;
  std::string metadata = b_.ltr.metadata(job.number, idr, unit.ltr, &diagnostic);
  if (b_.ltr.enabled && unit.ltr.storedSlot()) b_.ltr.lastMark = job.submitAt;
  if (!diagnostic.empty()) logLine(diagnostic);
  if (metadata.empty() && b_.ltr.fallbackKeyframe) {
    b_.ltr.fallbackKeyframe = false;
    encoder_.requestKeyframe();
  }
  writer_.write(unit.bytes, metadata);
  if (stages) {
    marks.mark(StageLog::kWritten);
    stages->write(marks);
  }
  b_.unitWritten(unit.bytes.size(), idr, clock_.now());
  checkStats();
}

void EncodeLoop::hand(const Job& job, bool here) {
  if (here || !thread_.joinable()) {
    encode(job);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = job;
  }
  cv_.notify_all();
}

void EncodeLoop::settle() {
  if (!thread_.joinable()) return;
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !job_; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void EncodeLoop::encodeThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return job_ || closing_; });
    if (!job_) return;  // closing, and the last job is done
    const Job job = *job_;
    lock.unlock();
    std::exception_ptr error;
    try {
      encode(job);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    job_.reset();
    error_ = error;
    cv_.notify_all();
  }
}

void EncodeLoop::stopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EncodeLoop::checkStats() {
  if (auto line = b_.stats.check(clock_.now(), encoder_.targetBitrate())) logLine(*line);
}

int EncodeLoop::shutdown(int code) {
  settle();  // the picture in flight is written before the end
  stopThread();
  logLine("shutting down");
  source_.close();
  encoder_.endStreaming();
  return code;
}

}  // namespace norvale::capture
