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
      options_(options),
      interval_(tickInterval(options.fps)) {
  ltr_.enabled = encoder.ltrActive();
  ltr_.nextId = initialLtrIdNow();
  acks_.reserve(16);
}

int EncodeLoop::run() {
  streamStart_ = clock_.now();
  stats_.restart(streamStart_);
  ltr_.lastMark = streamStart_;  // no mark in the first second
  for (;;) {
    if (control_.stopRequested.load()) return shutdown(0);
    tick();
    if (exitCode_) return shutdown(*exitCode_);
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
    control_.takeAcks(acks_);
    if (!acks_.empty()) {
      unsigned confirmed = ltr_.applyAcks(acks_);
      for (int s = 0; s < 2; ++s)
        if (confirmed & (1u << s)) encoder_.confirmLtr(s, ltr_.slots[s]);
    }
    bool refresh = control_.ltrRefreshRequested.exchange(false);
    must = must || refresh;
    if (std::uint32_t bps = control_.pendingBitrate.exchange(0)) encoder_.changeBitrate(bps);

    auto due = streamStart_ + tick_ * interval_;
    if (due > clock_.now()) clock_.sleepUntil(due);

    bool isNew = source_.poll();
    if (stages) {
      stages->markAt(StageLog::kDue, due);
      stages->mark(StageLog::kGrabbed);
    }
    if (auto change = source_.sizeChange()) {
      logLine("[diag] " + *change + " — exiting so the host relaunches capture at the new size");
      exitCode_ = 3;
      return false;
    }

    auto now = clock_.now();
    if (!shouldEncode(lastEncode_, must, isNew, lastActive_, now)) {
      ++tick_;
      checkStats();
      continue;
    }

    const Picture& picture = converter_.convert(source_.frame(), slot_);
    if (stages) stages->mark(StageLog::kConverted);
    const std::uint64_t number = submitted_;
    auto submitAt = clock_.now();
    if (refresh) {
      // A refresh references the newest frame every device holds, else the other
      // one they hold (the encoder may not be able to use the newest yet), or is a
      // keyframe.
      bool referenced = false;
      if (auto s = ltr_.newestAcknowledged()) {
        referenced = encoder_.useLtr(*s, ltr_.slots[*s]);
        const int other = 1 - *s;
        if (!referenced && ltr_.slots[other].state == LtrSlotState::Acknowledged)
          referenced = encoder_.useLtr(other, ltr_.slots[other]);
      }
      if (referenced) {
        ltr_.refreshPending = true;
        ltr_.refreshPicture = number;
      } else {
        encoder_.requestKeyframe();
      }
    } else if (ltr_.markDue(submitAt)) {
      // Asked for on every picture until a mark comes out: the encoder may hold
      // one back while its previous mark waits for an answer.
      const int s = ltr_.slotToMark();
      encoder_.markLtr(s, ltr_.slots[s]);
    }
    if (onSubmit) onSubmit(number, submitAt);
    submitTimes_.push(submitAt);
    auto unit = encoder_.encode(picture, number);
    if (stages) stages->mark(StageLog::kEncoded);
    lastEncode_ = submitAt;
    slot_ = (slot_ + 1) % 8;
    ++submitted_;
    lastActive_ = isNew || must;
    ++tick_;
    if (unit) {
      handleOutput(*unit, number);
    } else if (!submitTimes_.empty()) {
      submitTimes_.pop();  // the encoder dropped this picture: no access unit will follow
    }
    return true;
  }
}

void EncodeLoop::handleOutput(const EncodedUnit& unit, std::uint64_t pictureNumber) {
  bool idr = containsIdr(unit.bytes);
  std::string diagnostic;
  std::string metadata = ltr_.metadata(pictureNumber, idr, unit.ltr, &diagnostic);
  if (ltr_.enabled && unit.ltr.storedSlot() && lastEncode_) ltr_.lastMark = *lastEncode_;
  if (!diagnostic.empty()) logLine(diagnostic);
  if (metadata.empty() && ltr_.fallbackKeyframe) {
    ltr_.fallbackKeyframe = false;
    encoder_.requestKeyframe();
  }
  writer_.write(unit.bytes, metadata);
  if (stages) {
    stages->mark(StageLog::kWritten);
    stages->endUnit();
  }
  stats_.addUnit(unit.bytes.size(), idr);
  if (!submitTimes_.empty()) {
    stats_.addLatency(clock_.now() - submitTimes_.front());
    submitTimes_.pop();
  }
  checkStats();
  ++written_;
}

void EncodeLoop::checkStats() {
  if (auto line = stats_.check(clock_.now(), encoder_.targetBitrate())) logLine(*line);
}

int EncodeLoop::shutdown(int code) {
  logLine("shutting down");
  source_.close();
  encoder_.endStreaming();
  return code;
}

}  // namespace norvale::capture
