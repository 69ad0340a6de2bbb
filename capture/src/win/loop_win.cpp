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
      log_(std::move(log)) {
  b_.interval = tickInterval(options.fps ? options.fps : 1);
  b_.acks.reserve(16);
}

int EventLoop::run() {
  b_.streamStart = clock_.now();
  b_.stats.restart(b_.streamStart);
  b_.ltr.enabled = encoder_.ltrActive();
  b_.ltr.nextId = initialLtrIdNow();
  b_.ltr.lastMark = b_.streamStart;  // no mark in the first second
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
      if (b_.exitCode) return shutdown(*b_.exitCode);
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
    control_.takeAcks(b_.acks);
    if (!b_.acks.empty()) b_.ltr.applyAcks(b_.acks);
    const bool refresh = control_.ltrRefreshRequested.exchange(false);
    must = must || refresh;
    if (std::uint32_t bps = control_.pendingBitrate.exchange(0)) encoder_.changeBitrate(bps);

    // Absolute deadlines: no drift, and a late tick goes at once (none is skipped to catch up).
    auto due = b_.streamStart + b_.tick * b_.interval;
    if (due > clock_.now()) clock_.sleepUntil(due);

    const bool isNew = source_.poll();
    if (auto change = source_.sizeChange()) {
      log_("[diag] " + *change + " — exiting so the host relaunches capture at the new size");
      b_.exitCode = 3;
      return;
    }

    auto now = clock_.now();
    if (!shouldEncode(b_.lastEncode, must, isNew, b_.lastActive, now)) {
      ++b_.tick;
      checkStats();
      continue;  // the encoder's request stays open: the next tick follows
    }

    ID3D11Texture2D* picture = converter_.convert(source_.texture(), b_.slot);
    const std::uint64_t number = b_.submitted;
    if (refresh) {
      // A refresh references the newest frame every device holds, or is a keyframe.
      std::optional<int> s = b_.ltr.newestAcknowledged();
      if (s && encoder_.useLtr(*s)) {
        b_.ltr.refreshPending = true;
        b_.ltr.refreshPicture = number;
      } else {
        encoder_.requestKeyframe();
      }
    } else if (b_.ltr.markDue(clock_.now())) {
      if (encoder_.markLtr(b_.ltr.slotToMark())) b_.ltr.lastMark = clock_.now();
    }
    encoder_.submit(picture, number);
    now = clock_.now();
    b_.submitTimes.push(now);
    b_.submittedAt(now, isNew || must);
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
  std::string metadata = b_.ltr.metadata(b_.written, idr, report, &diagnostic);
  if (!diagnostic.empty()) log_(diagnostic);
  if (metadata.empty() && b_.ltr.fallbackKeyframe) {
    b_.ltr.fallbackKeyframe = false;
    encoder_.requestKeyframe();
  }
  writer_.write(out->bytes, metadata);
  b_.unitWritten(out->bytes.size(), idr, clock_.now());
  checkStats();
}

void EventLoop::checkStats() {
  if (auto line = b_.stats.check(clock_.now(), encoder_.targetBitrate())) log_(*line);
}

int EventLoop::shutdown(int code) {
  log_("shutting down");
  source_.close();
  encoder_.endStreaming();
  return code;
}

}  // namespace norvale::capture
