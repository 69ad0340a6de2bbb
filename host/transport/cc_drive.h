// The host's bitrate drive from a connection's bandwidth estimate: follows increases
// promptly, ignores changes under 10 %, distrusts a low estimate while the encoder does
// not fill the target, and lowers only after three low readings in a row, at most once
// every 5 s, never below a floor that depends on the loss (or on video held back by the
// pacer, which is the loss the path would show if it were sent).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/cc_gcc.h"

namespace norvale {

// The loss fraction an estimator reports (0.05 = 5 %).
double gccAverageLoss(ccEstimator& e);

class ccDrive {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int lowReadingsNeeded = 3;
  static constexpr std::chrono::seconds decreaseEvery{5};
  static constexpr double lossLimit = 0.02;
  static constexpr int64_t floorBps = 2'000'000;
  // A path proven short (loss, or video held back by the pacer) may take the target down
  // to this; the capture's picture steps down with it (captureStepRule).
  static constexpr int64_t pathFloorBps = 300'000;

  struct decision {
    int64_t target = 0;   // the new target to request
    std::string logText;  // the line to log after the tag
  };

  // Video that waited for its pacer for at least this share of a reading's second was
  // held back by the host, not left unproduced by the encoder.
  static constexpr double heldBackShare = 0.5;

  // One reading of the estimate, the ceiling, the video byte counter and the video's
  // time waiting for its pacer (ns in all) at `now`; a new target when it is to be
  // requested. Paced at the estimate, video that waited cannot fill a higher target.
  // asked is the rate the encoder was set to when that is below the target (it follows the
  // estimate down at once); 0: the target. Filling it is not leaving the target unused.
  std::optional<decision> reading(ccEstimator& e, int64_t ceiling, int64_t bytesSent, int64_t heldNs,
                                  clock::time_point now, int64_t asked = 0);
  // Starts the counters' baselines.
  void begin(int64_t bytesSent, int64_t heldNs, clock::time_point now) {
    prevBytes_ = bytesSent;
    prevHeld_ = heldNs;
    prevAt_ = now;
  }
  int64_t target() const { return target_; }

 private:
  int64_t target_ = 0;
  int64_t prevBytes_ = 0;
  int64_t prevHeld_ = 0;
  clock::time_point prevAt_{};
  int low_ = 0;
  std::optional<clock::time_point> lastDecrease_;
};

// The encoder's rate under host-side congestion control: the group's bitrate (the drive's
// targets, the ceiling) capped at 90 % of the lowest estimate among the devices. The
// encoder changes its rate from one picture to the next, so a cap 5 % or more below the
// current rate is applied with the estimate that brought it (every 100 ms): what the
// encoder makes above the path would otherwise wait in the host. A higher cap is
// followed by the drive's rules: 10 % or more above the current rate, at most once a
// reading interval. A change of the group's bitrate itself is applied as it comes.
class encoderRateFollower {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr double estimateShare = 0.9;
  static constexpr double followDownBelow = 0.95;
  static constexpr double riseAbove = 1.1;
  static constexpr std::chrono::seconds riseEvery{1};

  // The group's bitrate is now groupBps (> 0) with the lowest estimate lowestEstimate
  // (0: none); fromEstimate when the estimate moved, not the group's bitrate. Returns the
  // encoder rate to set, when it is to change.
  std::optional<int64_t> update(int64_t groupBps, int64_t lowestEstimate, bool fromEstimate, clock::time_point now);
  // The encoder's rate was set elsewhere (a quality preset, a new backend); 0: unknown.
  void reset(int64_t bps) {
    current_ = bps;
    lastRise_.reset();
  }
  int64_t current() const { return current_; }

 private:
  int64_t current_ = 0;
  std::optional<clock::time_point> lastRise_;
};

// The capture's picture on a slow path: below 2 Mbit/s the encoder's rate is spread over
// fewer pixels and pictures so that the picture stays readable (1280 px below 2 Mbit/s,
// 960 px at 20 a second below 1 Mbit/s, 640 px at 15 below 500 kbit/s). Every step
// relaunches the capture (a gap and a key picture), so it must not flap: a step is taken
// once the encoder's rate has stayed below its rate for 3 s, and left once the rate has
// stayed 30 % above it for 5 s, at least 10 s after the last step.
class captureStepRule {
 public:
  using clock = std::chrono::steady_clock;
  struct step {
    int64_t belowBps;
    int maxWidth;
    int fps;
  };
  static constexpr std::array<step, 3> steps{{{2'000'000, 1280, 30}, {1'000'000, 960, 20}, {500'000, 640, 15}}};
  static constexpr double leaveAbove = 1.3;
  static constexpr std::chrono::seconds enterAfter{3}, leaveAfter{5}, holdAtLeast{10};

  // The encoder's rate at now (0 or less: unknown, ignored); the new level when it changes:
  // 0 for none, i for steps[i - 1].
  std::optional<int> update(int64_t bps, clock::time_point now);
  int level() const { return level_; }
  // The width and frame rate of a level (0, 0: no limit).
  static std::pair<int, int> limits(int level) {
    if (level <= 0) return {0, 0};
    const step& s = steps[static_cast<size_t>(level) - 1];
    return {s.maxWidth, s.fps};
  }

 private:
  int level_ = 0;
  std::optional<clock::time_point> downSince_, upSince_, lastChange_;
};

struct ccDriveHooks {
  std::function<int64_t()> ceiling;    // the backend's bitrate ceiling
  std::function<int64_t()> bytesSent;  // the backend's running count of video bytes
  std::function<void(int64_t)> onTarget;
  // The estimate itself, every 100 ms (the pacing limit follows it without the
  // readings' hysteresis); may be empty.
  std::function<void(int64_t)> onEstimate;
  // How long the video has waited for its pacer in all, ns; may be empty.
  std::function<int64_t()> heldNs;
  // The rate the encoder is set to, bits per second (0: unknown); may be empty.
  std::function<int64_t()> encoderBps;
};

// Runs until closed(wait) reports the owner's close: takes the estimator from the slot,
// then reads it once a second and passes the estimate on every 100 ms.
void runCCDrive(const std::function<bool(std::chrono::milliseconds)>& closed, estimatorSlot& slot,
                const ccDriveHooks& hooks, const std::string& tag);

}  // namespace norvale
