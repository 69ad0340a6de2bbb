// The send-side estimator against a simulated path: a sender that sends at the
// estimator's target in 1200-byte packets, a drop-tail bottleneck queue with a given
// capacity and buffer, random loss in front of it, 20 ms each way, and transport-cc
// feedback every 50 ms with arrival times in 250 µs steps. Simulated time; the bounds
// of each case are stated with it.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "transport/cc_gcc.h"

namespace norvale {
namespace {

constexpr double M = 1e6;
constexpr int64_t S = 1'000'000;  // µs

struct pathSim {
  std::function<double(int64_t)> capacity;  // bits per second at a time
  double loss = 0;
  int64_t bufferUs = 300000;  // the longest queueing delay before drop-tail
  int64_t initialBps = 8'000'000;
  double sendShare = 1;  // the sender's rate as a share of the target (the encoder runs at 0.9 of it)
  // 0: an even stream of packets; else pictures this many a second, each paced out at
  // 2.5 times the target, as the host's pacer sends them.
  int fps = 0;
  std::function<double(int64_t)> fixedBps;  // set: the sender keeps this rate whatever the target

  struct sentPkt {
    int64_t sendUs, arrivalUs;  // arrival −1: lost
  };
  std::vector<sentPkt> pkts;
  std::vector<std::pair<int64_t, double>> targets;  // (time, target) every 100 ms
  int64_t dropped = 0, worstQueueUs = 0;
  std::unique_ptr<gccEstimator> est;

  void run(int64_t untilUs, uint32_t seed = 1) {
    gccConfig c;
    c.initialBps = initialBps;
    est = std::make_unique<gccEstimator>(c);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t propUs = 20000;
    const int bytes = 1200;
    int64_t nextSend = 0, queueFree = 0, frameStart = 0;
    int framePkts = 1;
    size_t reportFrom = 0;
    std::vector<std::pair<int64_t, twccFeedback>> pending;
    for (int64_t now = 0; now < untilUs; now += 1000) {
      while (nextSend <= now) {
        int64_t t = nextSend;
        est->onPacketSent(static_cast<uint16_t>(pkts.size()), bytes, t);
        int64_t arrival = -1;
        if (u(rng) >= loss) {
          int64_t dep = std::max(t, queueFree) + static_cast<int64_t>(bytes * 8 * 1e6 / capacity(t));
          if (dep - t <= bufferUs) {
            queueFree = dep;
            arrival = dep + propUs;
            if (t > 20 * S) worstQueueUs = std::max(worstQueueUs, dep - t);
          } else {
            dropped++;
          }
        }
        pkts.push_back({t, arrival});
        const double rate = fixedBps ? fixedBps(t) : sendShare * static_cast<double>(est->targetBitrate());
        if (fps == 0) {
          nextSend += static_cast<int64_t>(bytes * 8 * 1e6 / rate);
        } else if (--framePkts > 0) {
          nextSend += static_cast<int64_t>(bytes * 8 * 1e6 / (2.5 * rate));
        } else {
          frameStart += S / fps;
          nextSend = std::max(nextSend, frameStart);
          framePkts = std::max(1, static_cast<int>(rate / fps / 8 / bytes + 0.5));
        }
      }
      if (now % 50000 == 0) {
        // Everything up to the latest packet that has arrived.
        size_t hi = reportFrom;
        for (size_t i = reportFrom; i < pkts.size(); i++)
          if (pkts[i].arrivalUs >= 0 && pkts[i].arrivalUs <= now) hi = i + 1;
        if (hi > reportFrom) {
          twccFeedback fb;
          fb.baseSeq = static_cast<uint16_t>(reportFrom);
          int64_t first = -1;
          for (size_t i = reportFrom; i < hi; i++)
            if (pkts[i].arrivalUs >= 0) {
              first = pkts[i].arrivalUs;
              break;
            }
          int64_t ref = first / 64000;
          fb.referenceTime = static_cast<uint32_t>(ref & 0xFFFFFF);
          for (size_t i = reportFrom; i < hi; i++) {
            twccFeedback::packet p;
            p.seq = static_cast<uint16_t>(i);
            p.received = pkts[i].arrivalUs >= 0;
            if (p.received) p.arrivalUs = (pkts[i].arrivalUs - ref * 64000) / 250 * 250;
            fb.packets.push_back(p);
          }
          pending.emplace_back(now + propUs, std::move(fb));
          reportFrom = hi;
        }
      }
      while (!pending.empty() && pending.front().first <= now) {
        est->onFeedback(pending.front().second, now);
        pending.erase(pending.begin());
      }
      if (now % 100000 == 0) targets.emplace_back(now, static_cast<double>(est->targetBitrate()));
    }
  }

  double meanTarget(int64_t from, int64_t to) const {
    double sum = 0;
    int n = 0;
    for (auto& [t, v] : targets)
      if (t >= from && t < to) sum += v, n++;
    return n ? sum / n : 0;
  }
  double targetAt(int64_t t) const {
    for (auto& [at, v] : targets)
      if (at >= t) return v;
    return 0;
  }
  // First time at or after `from` from which the target stays within [lo, hi] until `to`.
  int64_t settledAt(int64_t from, int64_t to, double lo, double hi) const {
    int64_t since = -1;
    for (auto& [t, v] : targets) {
      if (t < from || t >= to) continue;
      if (v < lo || v > hi)
        since = -1;
      else if (since < 0)
        since = t;
    }
    return since;
  }
  double averageLoss() const { return est->stats().averageLoss; }
  // Over-uses in [from, to): 100 ms steps in which the target fell by 10 % or more.
  int cuts(int64_t from, int64_t to) const {
    int n = 0;
    for (size_t i = 1; i < targets.size(); i++)
      if (targets[i].first >= from && targets[i].first < to && targets[i].second <= targets[i - 1].second * 0.9) n++;
    return n;
  }
};

TEST(GCC, ConstantCapacity) {
  // 10 Mbit/s from an initial 8: over the last 30 s of a minute the target averages
  // 70–110 % of the capacity and the queue never overflows after the start.
  pathSim sim;
  sim.capacity = [](int64_t) { return 10 * M; };
  sim.run(60 * S);
  double mean = sim.meanTarget(30 * S, 60 * S);
  EXPECT_GE(mean, 7 * M);
  EXPECT_LE(mean, 11 * M);
  EXPECT_LT(sim.worstQueueUs, 300000);
}

TEST(GCC, StepDownFrom20To5) {
  // At 30 s the capacity falls from 20 to 5 Mbit/s: within 5 s the target is within 20 %
  // of 5 Mbit/s (at most 6) and stays there; before the step it was at least 14.
  pathSim sim;
  sim.initialBps = 16'000'000;
  sim.capacity = [](int64_t t) { return t < 30 * S ? 20 * M : 5 * M; };
  sim.run(60 * S);
  EXPECT_GE(sim.meanTarget(20 * S, 30 * S), 14 * M);
  int64_t settled = sim.settledAt(30 * S, 60 * S, 0, 6 * M);
  ASSERT_GE(settled, 0);
  EXPECT_LE(settled, 35 * S);
  double mean = sim.meanTarget(40 * S, 60 * S);
  EXPECT_GE(mean, 3.5 * M);
  EXPECT_LE(mean, 6 * M);
}

TEST(GCC, StepUpFrom5To20) {
  // At 30 s the capacity rises from 5 to 20 Mbit/s: before, the target averages 3.5–6;
  // it reaches 14 (70 % of the new capacity) within 25 s of the step.
  pathSim sim;
  sim.initialBps = 5'000'000;
  sim.capacity = [](int64_t t) { return t < 30 * S ? 5 * M : 20 * M; };
  sim.run(70 * S);
  double before = sim.meanTarget(15 * S, 30 * S);
  EXPECT_GE(before, 3.5 * M);
  EXPECT_LE(before, 6 * M);
  int64_t reached = -1;
  for (auto& [t, v] : sim.targets)
    if (t >= 30 * S && v >= 14 * M) {
      reached = t;
      break;
    }
  ASSERT_GE(reached, 0);
  EXPECT_LE(reached, 55 * S);
}

TEST(GCC, CapacityMemoryWithTheSenderBelowTheTarget) {
  // The sender runs at 0.9 of the target, as the encoder does. The capacity seen at
  // over-uses is kept while the acknowledged rate stays in its band: on a steady path
  // the target stays near it and passes it only by a little (the queue stays short);
  // once the path grows, the target leaves the band and reaches 14.2 Mbit/s within 9 s
  // (the loss bound climbs with the delay-based rate; at 8 % a second it alone took 12 s);
  // once it shrinks, it follows down. Each row: the capacity before and after a step at
  // 30 s, the range the target reaches within `within` of the step and keeps from then
  // on, the most over-uses from 40 to 70 s and the longest queue after 20 s (a step down
  // fills the whole buffer once). The same in pictures, 30 a second each paced out at 2.5
  // times the target (at 1.5 Mbit/s a picture alone takes 33 ms through the bottleneck).
  struct row {
    const char* name;
    double before, after;
    int64_t within;
    double lo, hi;
    int maxCuts;
    int64_t maxQueueUs;
    int fps = 0;
  };
  for (const row& r :
       {row{"steady 5 Mbit/s", 5 * M, 5 * M, 10 * S, 3.8 * M, 6 * M, 8, 60000},
        row{"5 to 20 Mbit/s", 5 * M, 20 * M, 9 * S, 14.2 * M, 24 * M, 8, 60000},
        row{"20 to 5 Mbit/s", 20 * M, 5 * M, 5 * S, 3.5 * M, 6 * M, 8, 300000},
        row{"steady 5 Mbit/s in pictures", 5 * M, 5 * M, 10 * S, 3.8 * M, 6 * M, 8, 60000, 30},
        row{"5 to 20 Mbit/s in pictures", 5 * M, 20 * M, 9 * S, 14.2 * M, 24 * M, 8, 60000, 30},
        row{"steady 1.5 Mbit/s in pictures", 1.5 * M, 1.5 * M, 10 * S, 1.1 * M, 1.8 * M, 8, 80000, 30}}) {
    SCOPED_TRACE(r.name);
    pathSim sim;
    sim.sendShare = 0.9;
    sim.fps = r.fps;
    sim.initialBps = static_cast<int64_t>(r.before);
    sim.capacity = [&r](int64_t t) { return t < 30 * S ? r.before : r.after; };
    sim.run(70 * S);
    int64_t settled = sim.settledAt(30 * S, 70 * S, r.lo, r.hi);
    ASSERT_GE(settled, 0);
    EXPECT_LE(settled - 30 * S, r.within);
    EXPECT_LE(sim.cuts(40 * S, 70 * S), r.maxCuts);
    EXPECT_LE(sim.worstQueueUs, r.maxQueueUs);
  }
}

TEST(GCC, StandingQueueIsAnOveruse) {
  // A sender that does not follow the target: 6 Mbit/s into 5 for a second builds a 200 ms
  // queue, then exactly 5 Mbit/s keeps it standing. The delay no longer grows, so the trend
  // sees nothing; the queue itself keeps the target below the path from 2 to 8 s.
  pathSim sim;
  sim.initialBps = 5'000'000;
  sim.bufferUs = 10 * S;
  sim.fps = 30;
  sim.fixedBps = [](int64_t t) { return t < S ? 6 * M : 5 * M; };
  sim.capacity = [](int64_t) { return 5 * M; };
  sim.run(8 * S);
  double most = 0;
  for (auto& [t, v] : sim.targets)
    if (t >= 2 * S) most = std::max(most, v);
  EXPECT_LT(most, 5 * M);
}

TEST(GCC, RandomLoss) {
  // 10 Mbit/s with random loss in front of the queue. At 2 % the loss bound holds its
  // level and the delay signal governs: the target averages at least 6 Mbit/s over the
  // last 30 s. At 10 % the loss bound keeps cutting: the target averages at most half
  // the capacity. The reported average loss is near the real one.
  struct row {
    double loss, minMean, maxMean, lossLo, lossHi;
  };
  for (const row& r : {row{0.02, 6 * M, 11 * M, 0.01, 0.035}, row{0.10, 0.3 * M, 5 * M, 0.07, 0.14}}) {
    SCOPED_TRACE(r.loss);
    pathSim sim;
    sim.capacity = [](int64_t) { return 10 * M; };
    sim.loss = r.loss;
    sim.run(60 * S);
    double mean = sim.meanTarget(30 * S, 60 * S);
    EXPECT_GE(mean, r.minMean);
    EXPECT_LE(mean, r.maxMean);
    EXPECT_GE(sim.averageLoss(), r.lossLo);
    EXPECT_LE(sim.averageLoss(), r.lossHi);
  }
}

TEST(GCC, QueueThatBuildsWithoutLoss) {
  // 16 Mbit/s into 5 Mbit/s with a buffer that never overflows (10 s): only the delay
  // signal can act. No packet is lost, after 20 s the queue stays under 300 ms, and the
  // target averages 3.5–6 Mbit/s over the last 30 s.
  pathSim sim;
  sim.initialBps = 16'000'000;
  sim.bufferUs = 10 * S;
  sim.capacity = [](int64_t) { return 5 * M; };
  sim.run(60 * S);
  EXPECT_EQ(sim.dropped, 0);
  EXPECT_LT(sim.worstQueueUs, 300000);
  double mean = sim.meanTarget(30 * S, 60 * S);
  EXPECT_GE(mean, 3.5 * M);
  EXPECT_LE(mean, 6 * M);
}

TEST(GCC, RetransmissionsOnlyWithinTheEstimate) {
  // Everything sent is charged against the target (8 Mbit/s = 1,000 bytes a millisecond,
  // 100 ms of credit). Sending at 80 % of it leaves room for repairs; sending at 150 %
  // for a second refuses them (the path is already full) until the debt, at most 100 ms
  // worth, is repaid by a pause; a quiet connection may always repair.
  struct row {
    const char* name;
    int64_t bytesPerMs;  // sent every millisecond before the request
    int64_t sendMs;
    int64_t pauseMs;  // then silence
    bool allowed;
  };
  for (const row& r :
       {row{"quiet", 0, 0, 0, true}, row{"80 %", 800, 1000, 0, true}, row{"150 %", 1500, 1000, 0, false},
        row{"150 % then 60 ms", 1500, 1000, 60, false}, row{"150 % then 110 ms", 1500, 1000, 110, true}}) {
    SCOPED_TRACE(r.name);
    gccEstimator est(gccConfig{});
    int64_t now = 5 * S;
    for (int64_t ms = 0; ms < r.sendMs; ms++, now += 1000)
      est.onPacketSent(static_cast<uint16_t>(ms), r.bytesPerMs, now);
    now += r.pauseMs * 1000;
    EXPECT_EQ(est.allowRetransmission(now), r.allowed);
    EXPECT_EQ(est.stats().retransmissionsRefused, r.allowed ? 0 : 1);
  }
}

}  // namespace
}  // namespace norvale
