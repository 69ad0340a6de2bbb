// The bitrate drive's decisions, one scenario per row: readings one second apart from a
// scripted estimator, with the bitrate the encoder actually sent.
#include <gtest/gtest.h>

#include "transport/cc_drive.h"

namespace norvale {
namespace {

class scriptedEstimator : public ccEstimator {
 public:
  int64_t targetBitrate() override { return estimate; }
  ccStats stats() override { return s; }
  int64_t estimate = 0;
  ccStats s;
};

struct reading {
  int64_t estimate;
  int64_t sendBps;
  double loss;
  int64_t want;  // the requested target, 0 for none
  int64_t ceil = 16'000'000;
  double heldShare = 0;
  int64_t asked = 0;  // the encoder's rate when below the target
};

struct scenario {
  const char* name;
  std::vector<reading> readings;
};

constexpr int64_t M = 1'000'000;

TEST(CCDrive, DecisionTable) {
  const std::vector<scenario> table = {
      {"steady estimate above the ceiling: the first reading takes the ceiling, no request",
       {{20 * M, 16 * M, 0, 0}, {20 * M, 16 * M, 0, 0}, {20 * M, 16 * M, 0, 0}}},
      {"three low readings while the encoder fills the target, loss 1%",
       {{10 * M, 12 * M, 0.01, 0}, {10 * M, 12 * M, 0.01, 0}, {10 * M, 12 * M, 0.01, 10 * M}}},
      {"the same with loss 5%", {{10 * M, 12 * M, 0.05, 0}, {10 * M, 12 * M, 0.05, 0}, {10 * M, 12 * M, 0.05, 10 * M}}},
      {"loss 5% and a low estimate: the path is proven short, the estimate is followed below 2 Mbit/s",
       {{1500000, 12 * M, 0.05, 0}, {1500000, 12 * M, 0.05, 0}, {1500000, 12 * M, 0.05, 1500000}}},
      {"loss 5% and a very low estimate: the path's floor",
       {{100000, 12 * M, 0.05, 0}, {100000, 12 * M, 0.05, 0}, {100000, 12 * M, 0.05, 300000}}},
      {"loss 1% and a very low estimate: a third of the ceiling",
       {{1500000, 12 * M, 0.01, 0}, {1500000, 12 * M, 0.01, 0}, {1500000, 12 * M, 0.01, 5333333}}},
      {"the encoder sends far below the target: low estimates prove nothing",
       {{4 * M, 5 * M, 0, 0}, {4 * M, 5 * M, 0, 0}, {4 * M, 5 * M, 0, 0}, {4 * M, 5 * M, 0, 0}, {4 * M, 5 * M, 0, 0}}},
      {"video held back by its pacer is not an idle encoder, and the path is proven short without "
       "loss: three low readings lower the target below a third of the ceiling",
       {{4400000, 4200000, 0, 0, 16 * M, 0.9},
        {4400000, 3500000, 0, 0, 16 * M, 0.6},
        {4400000, 4200000, 0, 4400000, 16 * M, 1.0}}},
      {"a second the video mostly did not wait for its pacer restarts the count",
       {{4400000, 4200000, 0.05, 0, 16 * M, 0.9},
        {4400000, 4200000, 0.05, 0, 16 * M, 0.9},
        {4400000, 3 * M, 0.05, 0, 16 * M, 0.3},
        {4400000, 4200000, 0.05, 0, 16 * M, 0.9},
        {4400000, 4200000, 0.05, 0, 16 * M, 0.9},
        {4400000, 4200000, 0.05, 4400000, 16 * M, 0.9}}},
      {"an application-limited reading restarts the count of low ones",
       {{10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 0},
        {10 * M, 5 * M, 0, 0},
        {10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 10 * M}}},
      {"no second decrease within 5 s, however low the estimate",
       {{10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 10 * M},  // t = 3
        {6 * M, 9 * M, 0, 0},
        {6 * M, 9 * M, 0, 0},
        {6 * M, 9 * M, 0, 0},
        {6 * M, 9 * M, 0, 0},
        {6 * M, 9 * M, 0, 6 * M}}},  // t = 8
      {"after a decrease: 5% above the target changes nothing, 20% above is followed at once",
       {{10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 0},
        {10 * M, 12 * M, 0, 10 * M},
        {10500000, 10 * M, 0, 0},
        {12 * M, 10 * M, 0, 12 * M},
        {30 * M, 12 * M, 0, 16 * M}}},
      {"a loss-driven drop below 2 Mbit/s is raised to a third of the ceiling once the loss is gone",
       {{1500000, 12 * M, 0.05, 0},
        {1500000, 12 * M, 0.05, 0},
        {1500000, 12 * M, 0.05, 1500000},  // t = 3
        {1 * M, 1500000, 0.01, 0},
        {1 * M, 1500000, 0.01, 0},
        {1 * M, 1500000, 0.01, 0},
        {1 * M, 1500000, 0.01, 0},
        {1 * M, 1500000, 0.01, 5333333}}},  // t = 8
      {"the encoder held at 90 % of the estimate fills what it was asked for: three low readings lower "
       "the target",
       {{5 * M, 4400000, 0, 0, 16 * M, 0, 4500000},
        {5 * M, 4400000, 0, 0, 16 * M, 0, 4500000},
        {5 * M, 4400000, 0, 5333333, 16 * M, 0, 4500000}}},
      {"an encoder asked for 4.5 Mbit/s that sends 2 is application-limited all the same",
       {{5 * M, 2 * M, 0, 0, 16 * M, 0, 4500000},
        {5 * M, 2 * M, 0, 0, 16 * M, 0, 4500000},
        {5 * M, 2 * M, 0, 0, 16 * M, 0, 4500000}}},
      {"a skipped reading (no estimate yet) keeps the byte baseline: two seconds of sending count as one",
       {{0, 5 * M, 0, 0}, {10 * M, 5 * M, 0, 0}, {10 * M, 12 * M, 0, 0}, {10 * M, 12 * M, 0, 10 * M}}},
      {"a lower ceiling caps the target without a request; an estimate at it changes nothing",
       {{16 * M, 16 * M, 0, 0}, {8 * M, 8 * M, 0, 0, 8 * M}, {8 * M, 8 * M, 0, 0, 8 * M}}},
  };
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    scriptedEstimator e;
    ccDrive d;
    int64_t bytes = 0, held = 0;
    auto t = ccDrive::clock::time_point{} + std::chrono::hours(1);
    d.begin(bytes, held, t);
    for (size_t i = 0; i < sc.readings.size(); i++) {
      const auto& r = sc.readings[i];
      SCOPED_TRACE("reading " + std::to_string(i + 1));
      t += std::chrono::seconds(1);
      bytes += r.sendBps / 8;
      held += static_cast<int64_t>(r.heldShare * 1e9);
      e.estimate = r.estimate;
      e.s.averageLoss = r.loss;
      auto got = d.reading(e, r.ceil, bytes, held, t, r.asked);
      EXPECT_EQ(got ? got->target : 0, r.want);
    }
  }
}

TEST(CCDrive, CaptureStepsTable) {
  // The encoder's rate second by second (bps) and the level expected after each reading
  // (0: the devices' own picture; 1: 1280 px; 2: 960 px at 20 a second; 3: 640 px at 15).
  struct row {
    const char* name;
    std::vector<int64_t> bps;
    std::vector<int> level;
  };
  const std::vector<row> table = {
      {"a fast path never steps", {16 * M, 5 * M, 2 * M, 2 * M}, {0, 0, 0, 0}},
      {"1.5 Mbit/s for 3 s: 1280 px", {1500000, 1500000, 1500000, 1500000}, {0, 0, 0, 1}},
      {"a dip of 2 s under 2 Mbit/s changes nothing", {1800000, 1800000, 2200000, 1800000, 1800000}, {0, 0, 0, 0, 0}},
      {"800 kbit/s: straight to 960 px", {800000, 800000, 800000, 800000}, {0, 0, 0, 2}},
      {"300 kbit/s: 640 px at 15", {300000, 300000, 300000, 300000}, {0, 0, 0, 3}},
      {"unknown rates are ignored", {0, 1500000, 0, 1500000, 1500000, 1500000}, {0, 0, 0, 0, 1, 1}},
      {"back above 2 Mbit/s but under 2.6: the step stays",
       {1500000, 1500000, 1500000, 1500000, 2500000, 2500000, 2500000, 2500000, 2500000, 2500000, 2500000, 2500000,
        2500000, 2500000, 2500000, 2500000, 2500000},
       {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"above 2.6 Mbit/s for 5 s, 10 s after the step: the devices' picture again",
       {1500000, 1500000, 1500000, 1500000, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M, 3 * M,
        3 * M},
       {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
      {"a rise from 960 px to 1.5 Mbit/s leaves one step",
       {800000, 800000, 800000, 800000, 1500000, 1500000, 1500000, 1500000, 1500000, 1500000, 1500000, 1500000, 1500000,
        1500000, 1500000},
       {0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1}},
      {"a fall from 1280 to 960 px is not held back by the last step",
       {1500000, 1500000, 1500000, 1500000, 800000, 800000, 800000, 800000},
       {0, 0, 0, 1, 1, 1, 1, 2}},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.name);
    captureStepRule rule;
    auto t = captureStepRule::clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < r.bps.size(); i++) {
      SCOPED_TRACE("second " + std::to_string(i));
      auto got = rule.update(r.bps[i], t);
      EXPECT_EQ(rule.level(), r.level[i]);
      EXPECT_EQ(got.has_value(), rule.level() != (i ? r.level[i - 1] : 0));
      t += std::chrono::seconds(1);
    }
  }
  EXPECT_EQ(captureStepRule::limits(0), std::make_pair(0, 0));
  EXPECT_EQ(captureStepRule::limits(1), std::make_pair(1280, 30));
  EXPECT_EQ(captureStepRule::limits(3), std::make_pair(640, 15));
}

TEST(CCDrive, LogLineOfARequest) {
  scriptedEstimator e;
  e.estimate = 10 * M;
  e.s.averageLoss = 0.01;
  ccDrive d;
  auto t = ccDrive::clock::now();
  d.begin(0, 0, t);
  std::optional<ccDrive::decision> got;
  for (int i = 1; i <= 3; i++) got = d.reading(e, 16 * M, i * 12 * M / 8, 0, t + std::chrono::seconds(i));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->logText,
            "gcc estimate 10000000 bps (send 12000000, ceiling 16000000, loss 1.0%) \u2192 target 10000000");
}

// The encoder's rate under the drive: the group's bitrate capped at 90 % of the lowest
// estimate, down at once, up by the drive's rules. Steps 100 ms apart unless `after` says.
TEST(CCDrive, EncoderFollowsTheEstimateTable) {
  struct step {
    int64_t group, estimate;
    bool fromEstimate;
    int64_t want;  // the rate set, 0 for none
    int afterMs = 100;
  };
  struct followScenario {
    const char* name;
    std::vector<step> steps;
  };
  const std::vector<followScenario> table = {
      {"a lower estimate is followed with the estimate that brings it",
       {{16 * M, 5 * M, true, 4500000}, {16 * M, 4 * M, true, 3600000}}},
      {"a cap less than 5 % below the current rate waits",
       {{16 * M, 5 * M, true, 4500000}, {16 * M, 4800000, true, 0}, {16 * M, 4700000, true, 4230000}}},
      {"an estimate above the group's bitrate leaves it", {{8 * M, 20 * M, true, 0}}},
      {"a higher estimate: 10 % above the current rate, at most once a second",
       {{16 * M, 5 * M, true, 4500000},
        {16 * M, 5400000, true, 0},
        {16 * M, 6 * M, true, 5400000},
        {16 * M, 8 * M, true, 0},
        {16 * M, 8 * M, true, 7200000, 1000}}},
      {"the group's bitrate is applied as it comes, within the cap",
       {{16 * M, 5 * M, true, 4500000}, {4400000, 5 * M, false, 4400000}, {16 * M, 5 * M, false, 4500000}}},
      {"no estimate: the group's bitrate alone", {{10 * M, 0, false, 10 * M}, {10 * M, 0, true, 0}}},
  };
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    encoderRateFollower f;
    f.reset(8 * M);
    auto t = encoderRateFollower::clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < sc.steps.size(); i++) {
      const auto& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      t += std::chrono::milliseconds(st.afterMs);
      auto got = f.update(st.group, st.estimate, st.fromEstimate, t);
      EXPECT_EQ(got.value_or(0), st.want);
    }
  }
}

TEST(CCDrive, EstimatorSlotDeliversOnceAndGivesUpOnClose) {
  estimatorSlot slot;
  auto a = std::make_shared<scriptedEstimator>();
  EXPECT_TRUE(slot.offer(a));
  EXPECT_FALSE(slot.offer(std::make_shared<scriptedEstimator>()));
  EXPECT_EQ(slot.take([](std::chrono::milliseconds) { return true; }), a);
  EXPECT_FALSE(slot.offer(a));
  estimatorSlot empty;
  EXPECT_EQ(empty.take([](std::chrono::milliseconds) { return true; }), nullptr);
}

}  // namespace
}  // namespace norvale
