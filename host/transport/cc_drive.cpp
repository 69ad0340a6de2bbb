#include "transport/cc_drive.h"

#include <algorithm>

#include "app/log.h"

namespace norvale {

double gccAverageLoss(ccEstimator& e) { return e.stats().averageLoss; }

std::optional<ccDrive::decision> ccDrive::reading(ccEstimator& e, int64_t ceil, int64_t sent, int64_t held,
                                                  clock::time_point now, int64_t asked) {
  int64_t estimate = e.targetBitrate();
  if (estimate <= 0 || ceil <= 0) return std::nullopt;
  if (target_ <= 0 || ceil < target_) target_ = ceil;
  int64_t sendRate = (sent - prevBytes_) * 8;
  auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - prevAt_).count();
  double heldShare = interval > 0 ? static_cast<double>(held - prevHeld_) / static_cast<double>(interval) : 0;
  int64_t next = target_;
  if (estimate >= target_ * 9 / 10) {
    low_ = 0;
    if (estimate > target_ * 11 / 10 && target_ < ceil) next = std::min(estimate, ceil);
  } else if (const int64_t used = asked > 0 ? std::min(asked, target_) : target_;
             sendRate < used * 6 / 10 && heldShare < heldBackShare) {
    low_ = 0;  // the encoder does not fill the target: a low estimate proves nothing
  } else {
    low_++;
    if (low_ >= lowReadingsNeeded && (!lastDecrease_ || now - *lastDecrease_ >= decreaseEvery)) {
      // Video held back by the pacer is the loss the path would show if it were sent:
      // either way the path is known to carry less than a third of the ceiling.
      bool provenShort = gccAverageLoss(e) > lossLimit || heldShare >= heldBackShare;
      int64_t floor = provenShort ? pathFloorBps : std::max(ceil / 3, floorBps);
      next = std::max(estimate, floor);
    }
  }
  prevBytes_ = sent;
  prevHeld_ = held;
  prevAt_ = now;
  if (next == target_ || (next > target_ * 90 / 100 && next < target_ * 110 / 100)) return std::nullopt;
  decision d;
  d.target = next;
  d.logText = sfmt("gcc estimate %lld bps (send %lld, ceiling %lld, loss %.1f%%) \u2192 target %lld",
                   static_cast<long long>(estimate), static_cast<long long>(sendRate), static_cast<long long>(ceil),
                   gccAverageLoss(e) * 100, static_cast<long long>(next));
  if (next < target_) lastDecrease_ = now;
  target_ = next;
  low_ = 0;
  return d;
}

std::optional<int64_t> encoderRateFollower::update(int64_t groupBps, int64_t est, bool fromEstimate,
                                                   clock::time_point now) {
  if (groupBps <= 0) return std::nullopt;
  int64_t want = groupBps;
  if (est > 0) want = std::min(want, static_cast<int64_t>(static_cast<double>(est) * estimateShare));
  if (want == current_) return std::nullopt;
  if (fromEstimate && current_ > 0) {
    const auto cur = static_cast<double>(current_);
    const auto w = static_cast<double>(want);
    if (want < current_ && w > cur * followDownBelow) return std::nullopt;
    if (want > current_ && (w < cur * riseAbove || (lastRise_ && now - *lastRise_ < riseEvery))) return std::nullopt;
  }
  if (want > current_) lastRise_ = now;
  current_ = want;
  return want;
}

std::optional<int> captureStepRule::update(int64_t bps, clock::time_point now) {
  if (bps <= 0) return std::nullopt;
  int below = 0, under = 0;  // steps whose rate bps is below; below 1.3 times
  for (const step& s : steps) {
    if (bps < s.belowBps) below++;
    if (static_cast<double>(bps) < static_cast<double>(s.belowBps) * leaveAbove) under++;
  }
  if (below > level_) {
    upSince_.reset();
    if (!downSince_) downSince_ = now;
    if (now - *downSince_ < enterAfter) return std::nullopt;
    level_ = below;
  } else if (under < level_) {
    downSince_.reset();
    if (!upSince_) upSince_ = now;
    if (now - *upSince_ < leaveAfter || (lastChange_ && now - *lastChange_ < holdAtLeast)) return std::nullopt;
    level_ = under;
  } else {
    downSince_.reset();
    upSince_.reset();
    return std::nullopt;
  }
  downSince_.reset();
  upSince_.reset();
  lastChange_ = now;
  return level_;
}

void runCCDrive(const std::function<bool(std::chrono::milliseconds)>& closed, estimatorSlot& slot,
                const ccDriveHooks& hooks, const std::string& tag) {
  auto est = slot.take(closed);
  if (!est) return;
  logLine(tag + ": GCC send-side bandwidth estimation active (host owns bitrate)");
  ccDrive drive;
  auto heldNs = [&] { return hooks.heldNs ? hooks.heldNs() : 0; };
  auto start = ccDrive::clock::now();
  drive.begin(hooks.bytesSent(), heldNs(), start);
  constexpr auto pollEvery = std::chrono::milliseconds(100);
  auto nextReading = start + std::chrono::seconds(1);
  for (;;) {
    auto now = ccDrive::clock::now();
    auto untilNext = std::min<ccDrive::clock::duration>(nextReading - now, pollEvery);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(untilNext);
    if (closed(std::max(wait, std::chrono::milliseconds(0)))) return;
    if (hooks.onEstimate) hooks.onEstimate(est->targetBitrate());
    if (ccDrive::clock::now() < nextReading) continue;
    nextReading += std::chrono::seconds(1);
    auto d = drive.reading(*est, hooks.ceiling(), hooks.bytesSent(), heldNs(), ccDrive::clock::now(),
                           hooks.encoderBps ? hooks.encoderBps() : 0);
    if (!d) continue;
    logLine(tag + ": " + d->logText);
    hooks.onTarget(d->target);
  }
}

}  // namespace norvale
