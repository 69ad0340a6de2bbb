#include "transport/conn_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transport/rtx_history.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until pred holds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A check that counts its calls and notes whether two ever overlap.
struct counter {
  std::atomic<int> calls{0};
  std::function<void()> fn(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
    return [this, &inside, &overlapped] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      calls++;
      inside.fetch_sub(1);
    };
  }
};

}  // namespace

TEST(ConnectionChecks, EveryCheckRunsInTurnOnOneTask) {
  connectionChecks checks(2ms);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  counter a, b, c;
  auto ida = checks.add(a.fn(inside, overlapped));
  checks.add(b.fn(inside, overlapped));
  checks.add(c.fn(inside, overlapped));
  EXPECT_NE(ida, 0u);
  EXPECT_TRUE(eventually([&] { return a.calls >= 5 && b.calls >= 5 && c.calls >= 5; }));
  EXPECT_FALSE(overlapped.load()) << "two checks ran at once";
  EXPECT_EQ(checks.size(), 3u);
}

TEST(ConnectionChecks, RemovedCheckNeverRunsAgain) {
  connectionChecks checks(1ms);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  counter gone, kept;
  auto id = checks.add(gone.fn(inside, overlapped));
  checks.add(kept.fn(inside, overlapped));
  ASSERT_TRUE(eventually([&] { return gone.calls >= 2; }));
  checks.remove(id);
  checks.remove(id);  // again: ignored
  checks.remove(12345);
  int after = gone.calls.load();
  int keptNow = kept.calls.load();
  ASSERT_TRUE(eventually([&] { return kept.calls >= keptNow + 5; }));
  EXPECT_EQ(gone.calls.load(), after);
  EXPECT_EQ(checks.size(), 1u);
}

TEST(ConnectionChecks, RemoveWaitsForTheCallInProgress) {
  connectionChecks checks(1ms);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  uint64_t id = checks.add([&] {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entered; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    checks.remove(id);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(finished) << "remove returned while the check was still running";
    removed = true;
  });
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_FALSE(removed.load());
    release = true;
  }
  cv.notify_all();
  remover.join();
  EXPECT_TRUE(removed.load());
}

TEST(ConnectionChecks, CheckMayRemoveItself) {
  connectionChecks checks(1ms);
  std::atomic<int> calls{0};
  std::atomic<uint64_t> self{0};
  std::atomic<bool> ready{false};
  self = checks.add([&] {
    if (!ready) return;
    calls++;
    checks.remove(self);  // returns at once on the checks' own task
  });
  ready = true;
  ASSERT_TRUE(eventually([&] { return calls >= 1; }));
  ASSERT_TRUE(eventually([&] { return !checks.running(); }));
  EXPECT_EQ(calls.load(), 1);
  // A task cannot join itself: the ended one is held until the next add.
  EXPECT_TRUE(checks.holdsTask());
  auto id = checks.add([] {});
  checks.remove(id);
  EXPECT_FALSE(checks.holdsTask());
}

TEST(ConnectionChecks, TaskEndsWithTheLastCheckAndStartsAgain) {
  connectionChecks checks(1ms);
  EXPECT_FALSE(checks.running());
  std::atomic<int> n1{0}, n2{0};
  auto id = checks.add([&] { n1++; });
  EXPECT_TRUE(checks.running());
  ASSERT_TRUE(eventually([&] { return n1 >= 1; }));
  checks.remove(id);
  // The last remove joins the task: no ended thread is left behind until the next add.
  EXPECT_FALSE(checks.running());
  EXPECT_FALSE(checks.holdsTask());
  checks.add([&] { n2++; });
  EXPECT_TRUE(eventually([&] { return n2 >= 3; }));
  // The destructor ends and joins the task with a check still added.
}

TEST(RtxHistory, FollowsTheRoundTrip) {
  struct {
    const char* name;
    double rtt;
    std::chrono::milliseconds want;
  } cases[] = {
      {"not known yet", 0, rtxHistoryUnknown},
      {"nonsense", -1, rtxHistoryUnknown},
      {"LAN: the floor", 0.001, rtxHistoryFloor},
      {"a browser's own interval on a near path", 0.05, 550ms},
      {"between", 0.2, 950ms},
      {"far device: the ceiling", 2.0, rtxHistoryCeiling},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtxHistoryFor(c.rtt), c.want);
  }
  EXPECT_TRUE(rtxHistoryChanged(0ms, 550ms));
  EXPECT_FALSE(rtxHistoryChanged(550ms, 600ms)) << "a wavering round trip reconfigures the sender";
  EXPECT_TRUE(rtxHistoryChanged(950ms, 550ms));
  EXPECT_TRUE(rtxHistoryChanged(550ms, 700ms));
}
