// Token-bucket pacing of the shared video track: packets leave at a multiple of the
// current bitrate, capped by an absolute ceiling and never below a floor.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/close_signal.h"
#include "app/closable_queue.h"
#include "transport/rtp.h"

namespace norvale {

class rtpTrack;

class rtpPacer {
 public:
  static constexpr double bucketBytes = 19200;
  static constexpr double overheadBytes = 48;
  static constexpr double floorBytesPerSec = 1000000;
  static constexpr size_t queueBatches = 2;
  // How far above the path's limit (its estimate) the video may be paced. The encoder
  // runs below the estimate, so this bounds bursts, not the average: a picture leaves
  // within a small part of its frame interval, the path's own queue takes the burst and
  // the estimator sees any excess as delay. Close to the limit, every picture would be
  // spread over most of its interval in the host (a large one over several), adding that
  // time to every frame's latency on a path far faster than the estimate.
  static constexpr double limitHeadroom = 2.5;

  // The clock in nanoseconds (monotonic) and a wait that returns true when the pacer was
  // stopped meanwhile; tests replace both.
  struct clockFns {
    std::function<int64_t()> now;
    std::function<bool(int64_t ns)> wait;
  };

  // write sends packets on (the track): each call holds consecutive packets that leave
  // at the same moment.
  rtpPacer(std::function<void(std::span<const rtpPacket>)> write, double paceFactor, int64_t maxBps, int64_t bitrate);
  // Stops and joins the task. The owner destroys the pacer from a task of its own, never
  // from inside write.
  ~rtpPacer();

  void setClock(clockFns c) { clock_ = std::move(c); }
  void start();  // runs the pacing task
  // Ends the pacing: the queue closes and a wait returns at once. Never waits for the task,
  // so it may be called from anywhere, write included; idempotent.
  void stop();
  // Waits for the task after stop. Called by the owner from a task of its own; on the
  // pacer's task (a close reached from inside write) it returns at once, and the owner's
  // later join or the destructor joins the task.
  void join();
  void setBitrate(int64_t bps) { bitrate_.store(bps); }
  // The path's estimate (host-side congestion control), bits per second; the pacing rate
  // stays within the headroom above it, floor included. 0: no such limit.
  void setLimit(int64_t bps) { limit_.store(bps > 0 ? bps : 0); }
  // One packet of another track on the same path (the audio), sent unpaced: its size and
  // the per-packet overhead are taken from the bucket before the next video packet.
  void chargeAside(size_t bytes) {
    aside_.fetch_add(static_cast<int64_t>(bytes) + static_cast<int64_t>(overheadBytes));
  }
  int64_t bitrate() const { return bitrate_.load(); }
  // How long, in all, units have waited for room in the queue (ns): the time the video
  // was produced faster than it is paced.
  int64_t heldNs() const { return heldNs_.load(); }
  double factor() const { return factor_; }

  // Hands over the packets of one access unit, waiting for room; false once stopped.
  bool push(std::vector<rtpPacket> batch);

  // Sends one batch under the bucket; false when stopped during a wait. Used by the
  // task, and directly by tests with a fake clock.
  bool sendBatch(const std::vector<rtpPacket>& batch);
  // Current pacing rate in bytes per second.
  double rate() const;

 private:
  void run();

  std::function<void(std::span<const rtpPacket>)> write_;
  const double factor_;
  const int64_t maxBps_;
  std::atomic<int64_t> bitrate_;
  std::atomic<int64_t> limit_{0};
  std::atomic<int64_t> heldNs_{0};
  std::atomic<int64_t> aside_{0};  // bytes charged by chargeAside, not yet taken
  clockFns clock_;

  double tokens_ = bucketBytes;
  int64_t last_ = 0;
  bool started_ = false;

  closableQueue<std::vector<rtpPacket>> in_{queueBatches};
  closeSignal done_;
  std::mutex joinMu_;  // one joiner at a time; the task never takes it
  std::thread::id taskID_;
  std::jthread task_;
};

}  // namespace norvale
