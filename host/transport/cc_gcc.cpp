#include "transport/cc_gcc.h"

#include <algorithm>
#include <cmath>

namespace norvale {

namespace {

constexpr int64_t groupSpanUs = 5000;     // packets sent within 5 ms form one group
constexpr int64_t burstArrivalUs = 5000;  // …and those arriving with them in a burst
constexpr int64_t burstSpanUs = 100000;
constexpr size_t trendWindow = 20;
constexpr double smoothing = 0.9;
constexpr double trendGain = 4.0;
constexpr double overuseTimeMs = 10;
constexpr double kUp = 0.0087, kDown = 0.039;
constexpr int64_t ackedWindowUs = 1000000;
constexpr double beta = 0.85;
constexpr int64_t responseUs = 300000;  // assumed round trip plus 100 ms
constexpr int64_t historyAgeUs = 10'000'000;
// Near the remembered capacity the rate rises additively, by at least this share of it a
// second: back at the capacity within a few seconds of a decrease, and out of the
// capacity's band soon after the path has grown.
constexpr double nearCapacityShare = 0.08;
// The multiplicative increase a second: away from any remembered capacity, and faster
// once the acknowledged rate has left the remembered band upwards (the path has grown).
constexpr double increaseFactor = 1.08, grownFactor = 1.25;
// A queue that stands in front of every packet of a feedback report, against the least
// one-way delay of the last 30 s, is an over-use whatever the trend says. Behind a
// saturated bottleneck the frames' packets arrive back to back and merge into burst
// groups of up to 100 ms, so the trend sees few deltas and finds the growing queue
// only when it is 100 ms or more deep.
constexpr int64_t standingQueueUs = 20000;
constexpr int64_t baseDelayBucketUs = 1'000'000;
constexpr size_t baseDelayBuckets = 30;

}  // namespace

// ---- hand-over --------------------------------------------------------------

bool estimatorSlot::offer(std::shared_ptr<ccEstimator> e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (e_ || taken_) return false;
  e_ = std::move(e);
  return true;
}

std::shared_ptr<ccEstimator> estimatorSlot::take(const std::function<bool(std::chrono::milliseconds)>& closed) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (e_) {
        taken_ = true;
        return std::move(e_);
      }
    }
    if (closed(std::chrono::milliseconds(100))) return nullptr;
  }
}

// ---- trendline and over-use detector -------------------------------------------

bwUsage trendlineDetector::update(double recvDeltaMs, double sendDeltaMs, double arrivalMs) {
  numDeltas_ = std::min(numDeltas_ + 1, 1000);
  if (firstArrival_ < 0) firstArrival_ = arrivalMs;
  accumulated_ += recvDeltaMs - sendDeltaMs;
  smoothed_ = smoothing * smoothed_ + (1 - smoothing) * accumulated_;
  window_.emplace_back(arrivalMs - firstArrival_, smoothed_);
  if (window_.size() > trendWindow) window_.pop_front();
  double trend = prevTrend_;
  if (window_.size() == trendWindow) {
    double mx = 0, my = 0;
    for (auto& [x, y] : window_) mx += x, my += y;
    mx /= window_.size();
    my /= window_.size();
    double num = 0, den = 0;
    for (auto& [x, y] : window_) num += (x - mx) * (y - my), den += (x - mx) * (x - mx);
    if (den != 0) trend = num / den;
  }
  if (numDeltas_ < 2) {
    state_ = bwUsage::normal;
    prevTrend_ = trend;
    return state_;
  }
  double modified = std::min(numDeltas_, 60) * trend * trendGain;
  if (modified > threshold_) {
    timeOverUsing_ = timeOverUsing_ < 0 ? sendDeltaMs / 2 : timeOverUsing_ + sendDeltaMs;
    overuseCount_++;
    if (timeOverUsing_ > overuseTimeMs && overuseCount_ > 1 && trend >= prevTrend_) {
      timeOverUsing_ = 0;
      overuseCount_ = 0;
      state_ = bwUsage::overusing;
    }
  } else if (modified < -threshold_) {
    timeOverUsing_ = -1;
    overuseCount_ = 0;
    state_ = bwUsage::underusing;
  } else {
    timeOverUsing_ = -1;
    overuseCount_ = 0;
    state_ = bwUsage::normal;
  }
  prevTrend_ = trend;
  adaptThreshold(modified, arrivalMs);
  return state_;
}

void trendlineDetector::adaptThreshold(double modified, double nowMs) {
  if (lastThresholdUpdate_ < 0) lastThresholdUpdate_ = nowMs;
  double a = std::fabs(modified);
  // A spike far above the threshold (a route change, a stall) does not move it.
  if (a > threshold_ + 15) {
    lastThresholdUpdate_ = nowMs;
    return;
  }
  double k = a < threshold_ ? kDown : kUp;
  double dt = std::min(nowMs - lastThresholdUpdate_, 100.0);
  threshold_ = std::clamp(threshold_ + k * (a - threshold_) * dt, 6.0, 600.0);
  lastThresholdUpdate_ = nowMs;
}

// ---- estimator ------------------------------------------------------------------

gccEstimator::gccEstimator(gccConfig cfg) : cfg_(cfg), history_(historySize) {
  int64_t init = std::clamp(cfg_.initialBps, cfg_.minBps, cfg_.maxBps);
  delayBps_ = static_cast<double>(init);
  lossBps_ = static_cast<double>(init);
  target_ = init;
}

int64_t gccEstimator::clampRate(double bps) const {
  return std::clamp(static_cast<int64_t>(bps), cfg_.minBps, cfg_.maxBps);
}

void gccEstimator::onPacketSent(uint16_t seq, size_t bytes, int64_t sendUs) {
  std::lock_guard<std::mutex> lk(mu_);
  history_[seq % historySize] = sent{sendUs, static_cast<uint32_t>(bytes), seq, false};
  refillSendBucket(sendUs);
  sendTokens_ = std::max(sendTokens_ - static_cast<double>(bytes), -sendBucketDepth());
}

double gccEstimator::sendBucketDepth() const { return static_cast<double>(target_) / 8e6 * sendBucketUs; }

void gccEstimator::refillSendBucket(int64_t nowUs) {
  const double depth = sendBucketDepth();
  if (sendTokensAt_ < 0) {
    sendTokens_ = depth;
    sendTokensAt_ = nowUs;
    return;
  }
  if (nowUs <= sendTokensAt_) return;
  double refill = static_cast<double>(nowUs - sendTokensAt_) * static_cast<double>(target_) / 8e6;
  sendTokens_ = std::min(sendTokens_ + refill, depth);
  sendTokensAt_ = nowUs;
}

bool gccEstimator::allowRetransmission(int64_t nowUs) {
  std::lock_guard<std::mutex> lk(mu_);
  refillSendBucket(nowUs);
  if (sendTokens_ >= 0) return true;
  retransmissionsRefused_++;
  return false;
}

void gccEstimator::onFeedback(const twccFeedback& fb, int64_t nowUs) {
  std::lock_guard<std::mutex> lk(mu_);
  // The 24-bit reference time wraps; only its steps matter.
  if (!haveRef_) {
    refUnwrapped_ = fb.referenceTime;
    haveRef_ = true;
  } else {
    int32_t d = static_cast<int32_t>((fb.referenceTime - lastRef_) & 0xFFFFFF);
    if (d >= 0x800000) d -= 0x1000000;
    refUnwrapped_ += d;
  }
  lastRef_ = fb.referenceTime;
  const int64_t baseUs = refUnwrapped_ * 64000;

  int lost = 0, total = 0;
  int64_t leastDelay = INT64_MAX;  // the report's least one-way delay (any origin)
  for (const auto& p : fb.packets) {
    sent& s = history_[p.seq % historySize];
    // Unknown, already reported, its slot taken by a later packet, or an old number from
    // before a wrap.
    if (s.sendUs < 0 || s.reported || s.seq != p.seq || nowUs - s.sendUs > historyAgeUs) continue;
    total++;
    lossBytes_ += s.bytes;
    if (lossFirstSend_ < 0 || s.sendUs < lossFirstSend_) lossFirstSend_ = s.sendUs;
    lossLastSend_ = std::max(lossLastSend_, s.sendUs);
    if (!p.received) {
      lost++;
      s.reported = true;  // a late arrival in a later report is not counted twice
      continue;
    }
    s.reported = true;
    int64_t arrival = baseUs + p.arrivalUs;
    updateAcked(arrival, s.bytes);
    addDelaySample(s.sendUs, arrival);
    cur_.bytes += s.bytes;
    leastDelay = std::min(leastDelay, arrival - s.sendUs);
  }
  if (total == 0) return;
  if (leastDelay != INT64_MAX) updateStandingQueue(leastDelay, nowUs);
  updateDelayRate(nowUs);
  updateLoss(lost, total, nowUs);
  target_ = clampRate(std::min(delayBps_, lossBps_));
  lossBps_ = static_cast<double>(target_);
}

void gccEstimator::updateAcked(int64_t arrivalUs, uint32_t bytes) {
  acked_.emplace_back(arrivalUs, bytes);
  ackedBytes_ += bytes;
  while (!acked_.empty() && acked_.front().first <= arrivalUs - ackedWindowUs) {
    ackedBytes_ -= acked_.front().second;
    acked_.pop_front();
  }
  int64_t span = std::max<int64_t>(arrivalUs - acked_.front().first, 150000);
  ackedBps_ = static_cast<double>(ackedBytes_) * 8e6 / static_cast<double>(std::min(span, ackedWindowUs));
}

void gccEstimator::addDelaySample(int64_t sendUs, int64_t arrivalUs) {
  if (cur_.firstSend < 0) {
    cur_ = group{sendUs, sendUs, arrivalUs, arrivalUs, 0};
    return;
  }
  if (sendUs < cur_.firstSend) return;  // reordered into an older group
  bool sameGroup = sendUs - cur_.firstSend <= groupSpanUs;
  if (!sameGroup) {
    // A burst: packets that arrive together although sent apart belong together.
    int64_t arrivalDelta = arrivalUs - cur_.lastArrival;
    int64_t propagation = arrivalDelta - (sendUs - cur_.lastSend);
    sameGroup = propagation < 0 && arrivalDelta <= burstArrivalUs && arrivalUs - cur_.firstArrival < burstSpanUs;
  }
  if (sameGroup) {
    cur_.lastSend = std::max(cur_.lastSend, sendUs);
    cur_.lastArrival = std::max(cur_.lastArrival, arrivalUs);
    return;
  }
  if (prev_.firstSend >= 0) {
    double sendDelta = (cur_.lastSend - prev_.lastSend) / 1000.0;
    double recvDelta = (cur_.lastArrival - prev_.lastArrival) / 1000.0;
    if (recvDelta >= 0) detector_.update(recvDelta, sendDelta, cur_.lastArrival / 1000.0);
  }
  prev_ = cur_;
  cur_ = group{sendUs, sendUs, arrivalUs, arrivalUs, 0};
}

void gccEstimator::updateStandingQueue(int64_t leastDelayUs, int64_t nowUs) {
  const int64_t bucket = nowUs / baseDelayBucketUs;
  if (baseDelays_.empty() || baseDelays_.back().first != bucket) {
    baseDelays_.emplace_back(bucket, leastDelayUs);
    while (baseDelays_.size() > baseDelayBuckets) baseDelays_.pop_front();
  } else {
    baseDelays_.back().second = std::min(baseDelays_.back().second, leastDelayUs);
  }
  int64_t base = leastDelayUs;
  for (const auto& [b, d] : baseDelays_) base = std::min(base, d);
  standingQueueUs_ = leastDelayUs - base;
}

void gccEstimator::updateDelayRate(int64_t nowUs) {
  bwUsage usage = detector_.state();
  if (standingQueueUs_ > standingQueueUs) usage = bwUsage::overusing;
  switch (usage) {
    case bwUsage::normal:
      if (rate_ == rateState::hold) rate_ = rateState::increase;
      break;
    case bwUsage::overusing:
      rate_ = rateState::decrease;
      break;
    case bwUsage::underusing:
      rate_ = rateState::hold;
      break;
  }
  if (lastRateUpdate_ < 0) lastRateUpdate_ = nowUs;
  double dt = std::min<double>(static_cast<double>(nowUs - lastRateUpdate_) / 1e6, 1.0);
  lastRateUpdate_ = nowUs;
  if (ackedBps_ <= 0) return;
  const double ackedKbps = ackedBps_ / 1000;
  double next = delayBps_;
  switch (rate_) {
    case rateState::hold:
      break;
    case rateState::increase: {
      // The capacity seen at the over-uses holds while the acknowledged rate stays within
      // three deviations above it; above that band the path has grown, and the rate
      // probes upwards multiplicatively again.
      if (linkAvgKbps_ >= 0 && ackedKbps > linkAvgKbps_ + 3 * std::sqrt(linkVar_ * linkAvgKbps_)) {
        linkAvgKbps_ = -1;
        grown_ = true;
      }
      if (linkAvgKbps_ >= 0) {
        // Near the known capacity: about one packet more per response time, or a small
        // share of the capacity a second when that is more.
        double bitsPerFrame = delayBps_ / 30;
        double packets = std::ceil(bitsPerFrame / (1200 * 8));
        double perSec =
            std::max({4000.0, (bitsPerFrame / packets) / (responseUs / 1e6), linkAvgKbps_ * 1000 * nearCapacityShare});
        next += perSec * dt;
      } else {
        next += std::max(delayBps_ * (std::pow(grown_ ? grownFactor : increaseFactor, dt) - 1), 1000.0 * dt);
      }
      // Never far above what actually got through.
      double limit = 1.5 * ackedBps_ + 10000;
      if (next > limit) next = std::max(delayBps_, limit);
      if (next > delayBps_ && delayBps_ > limit) next = delayBps_;
      break;
    }
    case rateState::decrease: {
      // Once per response time, or at once when the acked rate fell far below.
      if (lastDecrease_ >= 0 && nowUs - lastDecrease_ < 200000 && ackedBps_ > delayBps_ / 2) break;
      next = std::min(beta * ackedBps_, delayBps_);
      if (linkAvgKbps_ >= 0 && ackedKbps < linkAvgKbps_ - 3 * std::sqrt(linkVar_ * linkAvgKbps_)) linkAvgKbps_ = -1;
      if (linkAvgKbps_ < 0) {
        linkAvgKbps_ = ackedKbps;
      } else {
        linkAvgKbps_ = 0.95 * linkAvgKbps_ + 0.05 * ackedKbps;
      }
      double norm = std::max(linkAvgKbps_, 1.0);
      linkVar_ =
          std::clamp(0.95 * linkVar_ + 0.05 * (linkAvgKbps_ - ackedKbps) * (linkAvgKbps_ - ackedKbps) / norm, 0.4, 2.5);
      lastDecrease_ = nowUs;
      grown_ = false;
      rate_ = rateState::hold;
      break;
    }
  }
  delayBps_ = static_cast<double>(clampRate(next));
}

void gccEstimator::updateLoss(int nLost, int nTotal, int64_t nowUs) {
  lossLost_ += nLost;
  lossTotal_ += nTotal;
  if (lastLossUpdate_ < 0) lastLossUpdate_ = nowUs;
  // A fraction needs enough packets and a little time to mean anything.
  if (lossTotal_ < 50 || nowUs - lastLossUpdate_ < 250000) return;
  double frac = static_cast<double>(lossLost_) / lossTotal_;
  // The rate at which the reported packets were sent: the loss belongs to that rate.
  double sentBps = static_cast<double>(lossBytes_) * 8e6 /
                   static_cast<double>(std::max<int64_t>(lossLastSend_ - lossFirstSend_, 100000));
  lossBytes_ = 0;
  lossFirstSend_ = lossLastSend_ = -1;
  double dt = std::min<double>(static_cast<double>(nowUs - lastLossUpdate_) / 1e6, 1.0);
  averageLoss_ = haveLoss_ ? 0.7 * averageLoss_ + 0.3 * frac : frac;
  haveLoss_ = true;
  lossLost_ = lossTotal_ = 0;
  lastLossUpdate_ = nowUs;
  if (frac < 0.02) {
    // Once the delay signal has seen the path grow, the loss bound climbs as fast as the
    // delay-based rate does; otherwise it would hold the target to 8 % a second.
    lossBps_ = lossBps_ * std::pow(grown_ ? grownFactor : increaseFactor, dt) + 1000 * dt;
  } else if (frac > 0.10) {
    if (lastLossDecrease_ < 0 || nowUs - lastLossDecrease_ >= responseUs) {
      // A sender that has not yet followed the last cut does not cut again from it.
      lossBps_ = std::min(lossBps_, sentBps * (1 - 0.5 * frac));
      lastLossDecrease_ = nowUs;
    }
  }
}

int64_t gccEstimator::targetBitrate() {
  std::lock_guard<std::mutex> lk(mu_);
  return target_;
}

ccStats gccEstimator::stats() {
  std::lock_guard<std::mutex> lk(mu_);
  return ccStats{.averageLoss = averageLoss_,
                 .lossBps = static_cast<int64_t>(lossBps_),
                 .delayBps = static_cast<int64_t>(delayBps_),
                 .ackedBps = static_cast<int64_t>(ackedBps_),
                 .trend = detector_.trend(),
                 .threshold = detector_.threshold(),
                 .state = detector_.state(),
                 .standingQueueUs = standingQueueUs_,
                 .retransmissionsRefused = retransmissionsRefused_};
}

}  // namespace norvale
