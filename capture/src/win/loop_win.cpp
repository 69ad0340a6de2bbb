#include "win/loop_win.h"

namespace norvale::capture {

EventLoop::EventLoop(TextureSource& source, TextureConverter& converter, AsyncEncoder& encoder, ControlState& control,
                     AnnexBWriter& writer, LoopClock& clock, const CaptureOptions& options, LogFn log)
    : source_(source),
      converter_(converter),
      encoder_(encoder),
      control_(control),
      writer_(writer),
      clock_(clock),
      options_(options),
      log_(std::move(log)),
      interval_(tickInterval(options.fps ? options.fps : 1)) {
  acks_.reserve(16);
}

int EventLoop::run() {
  streamStart_ = clock_.now();
  stats_.restart(streamStart_);
  ltr_.enabled = encoder_.ltrActive();
  ltr_.nextId = initialLtrIdNow();
  ltr_.lastMark = streamStart_;  // no mark in the first second
  for (;;) {
    if (control_.stopRequested.load()) return shutdown(0);
    EncoderEvent ev = encoder_.nextEvent();
    if (!ev.error.empty()) {
      log_("encoder event error: " + ev.error);
      return shutdown(0);
    }
    if (ev.type == kEventHaveOutput) {
      handleOutput();
    } else if (ev.type == kEventNeedInput) {
      tickUntilSubmitted();
      if (exitCode_) return shutdown(*exitCode_);
    } else {
      log_("MFT event " + std::to_string(ev.type) + " (ignored)");
    }
  }
}

void EventLoop::tickUntilSubmitted() {
  for (;;) {
    if (control_.stopRequested.load()) return;

    bool must = !options_.idleSkip;
    if (control_.idrRequested.exchange(false)) {
      must = true;
      encoder_.requestKeyframe();
    }
    control_.takeAcks(acks_);
    if (!acks_.empty()) ltr_.applyAcks(acks_);
    const bool refresh = control_.ltrRefreshRequested.exchange(false);
    must = must || refresh;
    if (std::uint32_t bps = control_.pendingBitrate.exchange(0)) encoder_.changeBitrate(bps);

    // Absolute deadlines: no drift, and a late tick goes at once (none is skipped to catch up).
    auto due = streamStart_ + tick_ * interval_;
    if (due > clock_.now()) clock_.sleepUntil(due);

    const bool isNew = source_.poll();
    if (auto change = source_.sizeChange()) {
      log_("[diag] " + *change + " — exiting so the host relaunches capture at the new size");
      exitCode_ = 3;
      return;
    }

    auto now = clock_.now();
    if (!shouldEncode(lastEncode_, must, isNew, lastActive_, now)) {
      ++tick_;
      checkStats();
      continue;  // the encoder's request stays open: the next tick follows
    }

    ID3D11Texture2D* picture = converter_.convert(source_.texture(), slot_);
    const std::uint64_t number = submitted_;
    if (refresh) {
      // A refresh references the newest frame every device holds, or is a keyframe.
      std::optional<int> s = ltr_.newestAcknowledged();
      if (s && encoder_.useLtr(*s)) {
        ltr_.refreshPending = true;
        ltr_.refreshPicture = number;
      } else {
        encoder_.requestKeyframe();
      }
    } else if (ltr_.markDue(clock_.now())) {
      if (encoder_.markLtr(ltr_.slotToMark())) ltr_.lastMark = clock_.now();
    }
    encoder_.submit(picture, number);
    now = clock_.now();
    submitTimes_.push(now);
    lastEncode_ = now;
    slot_ = (slot_ + 1) % 8;
    ++submitted_;
    lastActive_ = isNew || must;
    ++tick_;
    return;
  }
}

void EventLoop::handleOutput() {
  std::optional<EncoderOutput> out = encoder_.takeOutput();
  if (!out) return;
  const bool idr = containsIdr(out->bytes);
  std::string diagnostic;
  LtrReport report;
  report.info = out->ltrInfo;
  std::string metadata = ltr_.metadata(written_, idr, report, &diagnostic);
  if (!diagnostic.empty()) log_(diagnostic);
  if (metadata.empty() && ltr_.fallbackKeyframe) {
    ltr_.fallbackKeyframe = false;
    encoder_.requestKeyframe();
  }
  writer_.write(out->bytes, metadata);
  stats_.addUnit(out->bytes.size(), idr);
  if (!submitTimes_.empty()) {
    stats_.addLatency(clock_.now() - submitTimes_.front());
    submitTimes_.pop();
  }
  checkStats();
  ++written_;
}

void EventLoop::checkStats() {
  if (auto line = stats_.check(clock_.now(), encoder_.targetBitrate())) log_(*line);
}

int EventLoop::shutdown(int code) {
  log_("shutting down");
  source_.close();
  encoder_.endStreaming();
  return code;
}

}  // namespace norvale::capture
