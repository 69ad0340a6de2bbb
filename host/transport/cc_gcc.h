// Send-side bandwidth estimation of one peer connection from its transport-wide
// congestion-control feedback: packet groups by send time, an arrival-time trendline
// with an over-use detector and an adaptive threshold drive an AIMD rate; the loss
// fraction of the feedback bounds it from above.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/twcc.h"

namespace norvale {

enum class bwUsage { normal, overusing, underusing };

// What an estimator tells of its state.
struct ccStats {
  double averageLoss = 0;  // smoothed fraction of packets lost (0.05 = 5 %)
  int64_t lossBps = 0;     // the loss-based bound
  int64_t delayBps = 0;    // the delay-based rate
  int64_t ackedBps = 0;    // the rate the device acknowledged
  double trend = 0, threshold = 0;
  bwUsage state = bwUsage::normal;
  int64_t standingQueueUs = 0;  // the queue in front of the last report's least delayed packet
  int64_t retransmissionsRefused = 0;
};

// What the bitrate drive reads of a connection's estimator.
class ccEstimator {
 public:
  virtual ~ccEstimator() = default;
  virtual int64_t targetBitrate() = 0;  // bits per second
  virtual ccStats stats() = 0;
};

// One-shot hand-over of a connection's estimator from the WebRTC engine to the drive.
class estimatorSlot {
 public:
  // Never waits; false when the slot already holds one (that estimator is not delivered).
  bool offer(std::shared_ptr<ccEstimator> e);
  // Waits for the estimator; null once closed(wait) reports the owner closed.
  std::shared_ptr<ccEstimator> take(const std::function<bool(std::chrono::milliseconds)>& closed);

 private:
  std::mutex mu_;
  std::shared_ptr<ccEstimator> e_;
  bool taken_ = false;
};

struct gccConfig {
  int64_t initialBps = 8'000'000;
  int64_t minBps = 300'000;  // a path proven short may take the drive this low
  int64_t maxBps = 60'000'000;
};

// Arrival-time trendline filter with the over-use detector and its adaptive threshold.
class trendlineDetector {
 public:
  // One packet-group delta: the groups' arrival and send time differences (ms) and the
  // arrival time of the later group (ms, any origin). Returns the detector's state.
  bwUsage update(double recvDeltaMs, double sendDeltaMs, double arrivalMs);
  bwUsage state() const { return state_; }
  double trend() const { return prevTrend_; }
  double threshold() const { return threshold_; }

 private:
  void adaptThreshold(double modified, double nowMs);

  std::deque<std::pair<double, double>> window_;  // (arrival ms since first, smoothed delay)
  double firstArrival_ = -1, accumulated_ = 0, smoothed_ = 0;
  int numDeltas_ = 0;
  double threshold_ = 12.5, lastThresholdUpdate_ = -1;
  double timeOverUsing_ = -1, prevTrend_ = 0;
  int overuseCount_ = 0;
  bwUsage state_ = bwUsage::normal;
};

class gccEstimator : public ccEstimator {
 public:
  explicit gccEstimator(gccConfig cfg);

  // What a packet takes on the wire beyond its RTP bytes: the SRTP authentication tag
  // (10), UDP (8) and IPv4 (20). Sizes given to onPacketSent include it, so that the
  // estimate and the pacing, which charges each packet more than this, count alike.
  static constexpr size_t wireOverheadBytes = 38;
  // A packet left with transport-wide number seq at sendUs (a monotonic clock, µs).
  void onPacketSent(uint16_t seq, size_t bytes, int64_t sendUs);
  // Everything the connection sends (media, audio, retransmissions) is charged to a
  // bucket that fills at the target rate; a retransmission asked for at nowUs is sent
  // only while the bucket is not in debt, so repairs never push the connection above
  // its estimate (a bottleneck's losses would otherwise bring ever more retransmissions).
  bool allowRetransmission(int64_t nowUs);
  static constexpr int64_t sendBucketUs = 100000;  // the bucket's depth, in time at the target
  // The device's feedback, arrived at nowUs (same clock as the send times).
  void onFeedback(const twccFeedback& fb, int64_t nowUs);

  int64_t targetBitrate() override;
  ccStats stats() override;

 private:
  struct sent {
    int64_t sendUs = -1;
    uint32_t bytes = 0;
    uint16_t seq = 0;
    bool reported = false;
  };
  // The packets sent, by transport-wide number modulo the size: 8192 cover seconds of
  // sending at the highest rates, far more than a report's delay, in 128 KiB a connection
  // (every connection runs an estimator).
  static constexpr size_t historySize = 8192;
  struct group {
    int64_t firstSend = -1, lastSend = -1, firstArrival = -1, lastArrival = -1;
    int64_t bytes = 0;
  };

  void addDelaySample(int64_t sendUs, int64_t arrivalUs);
  void updateAcked(int64_t arrivalUs, uint32_t bytes);
  void updateDelayRate(int64_t nowUs);
  void updateStandingQueue(int64_t leastDelayUs, int64_t nowUs);
  void updateLoss(int nLost, int nTotal, int64_t nowUs);
  int64_t clampRate(double bps) const;

  const gccConfig cfg_;
  std::mutex mu_;
  std::vector<sent> history_;

  bool haveRef_ = false;
  uint32_t lastRef_ = 0;
  int64_t refUnwrapped_ = 0;

  group cur_, prev_;
  trendlineDetector detector_;
  // The least one-way delay of each of the last 30 s, and the queue the last report
  // showed above their least.
  std::deque<std::pair<int64_t, int64_t>> baseDelays_;
  int64_t standingQueueUs_ = 0;

  std::deque<std::pair<int64_t, uint32_t>> acked_;  // (arrival µs, bytes) of the last 500 ms
  int64_t ackedBytes_ = 0;
  double ackedBps_ = 0;

  // AIMD on the delay signal.
  enum class rateState { hold, increase, decrease } rate_ = rateState::hold;
  double delayBps_;
  int64_t lastRateUpdate_ = -1, lastDecrease_ = -1;
  double linkAvgKbps_ = -1, linkVar_ = 0.4;  // the capacity seen at over-uses (kbit/s, -1: none)
  bool grown_ = false;                       // the acknowledged rate left that capacity's band upwards

  // Loss-based bound.
  double lossBps_;
  int lossLost_ = 0, lossTotal_ = 0;
  int64_t lossBytes_ = 0, lossFirstSend_ = -1, lossLastSend_ = -1;
  int64_t lastLossUpdate_ = -1, lastLossDecrease_ = -1;
  double averageLoss_ = 0;
  bool haveLoss_ = false;

  int64_t target_;

  // Send allowance (bytes) at the target rate; negative while in debt.
  void refillSendBucket(int64_t nowUs);
  double sendBucketDepth() const;
  double sendTokens_ = 0;
  int64_t sendTokensAt_ = -1;
  int64_t retransmissionsRefused_ = 0;
};

}  // namespace norvale
