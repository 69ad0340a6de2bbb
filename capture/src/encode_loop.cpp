#include "encode_loop.h"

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

int EncodeLoop::run() {
  b_.streamStart = clock_.now();
  b_.stats.restart(b_.streamStart);
  b_.ltr.lastMark = b_.streamStart;  // no mark in the first second
  for (;;) {
    if (control_.stopRequested.load()) return shutdown(0);
    tick();
    if (b_.exitCode) return shutdown(*b_.exitCode);
  }
}

bool EncodeLoop::tick() {
  for (;;) {
    if (control_.stopRequested.load()) return false;

    bool must = !options_.idleSkip;
    if (control_.idrRequested.exchange(false)) {
      must = true;
      encoder_.requestKeyframe();
    }
    control_.takeAcks(b_.acks);
    if (!b_.acks.empty()) {
      unsigned confirmed = b_.ltr.applyAcks(b_.acks);
      for (int s = 0; s < 2; ++s)
        if (confirmed & (1u << s)) encoder_.confirmLtr(s, b_.ltr.slots[s]);
    }
    bool refresh = control_.ltrRefreshRequested.exchange(false);
    must = must || refresh;
    if (std::uint32_t bps = control_.pendingBitrate.exchange(0)) encoder_.changeBitrate(bps);

    const LoopClock::time_point due = b_.streamStart + b_.tick * b_.interval;
    LoopClock::time_point start = due;
    if (source_.reportsChanges()) {
      // A change the display reports in the second half of the interval is grabbed at once,
      // not at the tick: a picture drawn just after a tick would otherwise wait most of an
      // interval. Each tick still takes one picture at most, so the rate stays the frame rate.
      const auto from = due - b_.interval / 2;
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
    if (stages) {
      stages->markAt(StageLog::kDue, start);
      stages->mark(StageLog::kGrabbed);
    }
    if (auto change = source_.sizeChange()) {
      logLine("[diag] " + *change + " — exiting so the host relaunches capture at the new size");
      b_.exitCode = 3;
      return false;
    }

    auto now = clock_.now();
    if (!shouldEncode(b_.lastEncode, must, isNew, b_.lastActive, now)) {
      ++b_.tick;
      checkStats();
      continue;
    }

    const Picture& picture = converter_.convert(source_.frame(), b_.slot);
    if (stages) stages->mark(StageLog::kConverted);
    const std::uint64_t number = b_.submitted;
    auto submitAt = clock_.now();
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
        b_.ltr.refreshPicture = number;
      } else {
        encoder_.requestKeyframe();
      }
    } else if (b_.ltr.markDue(submitAt)) {
      // Asked for on every picture until a mark comes out: the encoder may hold
      // one back while its previous mark waits for an answer.
      const int s = b_.ltr.slotToMark();
      encoder_.markLtr(s, b_.ltr.slots[s]);
    }
    if (onSubmit) onSubmit(number, submitAt);
    b_.submitTimes.push(submitAt);
    auto unit = encoder_.encode(picture, number);
    if (stages) stages->mark(StageLog::kEncoded);
    b_.submittedAt(submitAt, isNew || must);
    if (unit) {
      handleOutput(*unit, number);
    } else if (!b_.submitTimes.empty()) {
      b_.submitTimes.pop();  // the encoder dropped this picture: no access unit will follow
    }
    return true;
  }
}

void EncodeLoop::handleOutput(const EncodedUnit& unit, std::uint64_t pictureNumber) {
  bool idr = containsIdr(unit.bytes);
  std::string diagnostic;
  std::string metadata = b_.ltr.metadata(pictureNumber, idr, unit.ltr, &diagnostic);
  if (b_.ltr.enabled && unit.ltr.storedSlot() && b_.lastEncode) b_.ltr.lastMark = *b_.lastEncode;
  if (!diagnostic.empty()) logLine(diagnostic);
  if (metadata.empty() && b_.ltr.fallbackKeyframe) {
    b_.ltr.fallbackKeyframe = false;
    encoder_.requestKeyframe();
  }
  writer_.write(unit.bytes, metadata);
  if (stages) {
    stages->mark(StageLog::kWritten);
    stages->endUnit();
  }
  b_.unitWritten(unit.bytes.size(), idr, clock_.now());
  checkStats();
}

void EncodeLoop::checkStats() {
  if (auto line = b_.stats.check(clock_.now(), encoder_.targetBitrate())) logLine(*line);
}

int EncodeLoop::shutdown(int code) {
  logLine("shutting down");
  source_.close();
  encoder_.endStreaming();
  return code;
}

}  // namespace norvale::capture
