// The closable queue, the task set and the shutdown order shared by the host's owners.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/closable_queue.h"
#include "app/shutdown.h"
#include "app/task_set.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

using intQueue = closableQueue<std::vector<int>>;
using pushResult = intQueue::pushResult;

// Pops every item left, without waiting.
std::vector<int> drain(intQueue& q) {
  std::vector<int> out;
  while (auto v = q.tryPop()) out.push_back(v->at(0));
  return out;
}

}  // namespace

TEST(ClosableQueue, Cases) {
  struct namedCase {
    const char* name;
    std::function<void()> run;
  };
  const namedCase cases[] = {
      {"items leave in the order they came",
       [] {
         intQueue q(4);
         for (int i : {1, 2, 3}) EXPECT_EQ(q.push({i}), pushResult::queued);
         EXPECT_EQ(q.size(), 3u);
         EXPECT_EQ(drain(q), (std::vector<int>{1, 2, 3}));
       }},
      {"a full queue refuses at once and the caller keeps the item",
       [] {
         intQueue q(2);
         EXPECT_EQ(q.push({1}), pushResult::queued);
         EXPECT_EQ(q.push({2}), pushResult::queued);
         std::vector<int> third{3};
         bool waited = false;
         EXPECT_EQ(q.push(std::move(third), 0ns, &waited), pushResult::full);
         EXPECT_TRUE(waited);
         EXPECT_EQ(third, std::vector<int>{3});
       }},
      {"a wait for room ends when a consumer takes an item",
       [] {
         intQueue q(1);
         q.push({1});
         std::jthread consumer([&] {
           std::this_thread::sleep_for(20ms);
           EXPECT_EQ(q.pop()->at(0), 1);
         });
         bool waited = false;
         EXPECT_EQ(q.push({2}, 10s, &waited), pushResult::queued);
         EXPECT_TRUE(waited);
         consumer.join();
         EXPECT_EQ(drain(q), std::vector<int>{2});
       }},
      {"a wait for room gives up after its time",
       [] {
         intQueue q(1);
         q.push({1});
         std::vector<int> late{2};
         EXPECT_EQ(q.push(std::move(late), 30ms), pushResult::full);
         EXPECT_EQ(late, std::vector<int>{2});
         EXPECT_EQ(drain(q), std::vector<int>{1});
       }},
      {"drop-oldest makes room by dropping the oldest item",
       [] {
         intQueue q(2);
         bool dropped = true;
         EXPECT_TRUE(q.pushDropOldest({1}, &dropped));
         EXPECT_FALSE(dropped);
         q.pushDropOldest({2});
         EXPECT_TRUE(q.pushDropOldest({3}, &dropped));
         EXPECT_TRUE(dropped);
         EXPECT_EQ(drain(q), (std::vector<int>{2, 3}));
       }},
      {"close wakes a producer waiting for room for ever",
       [] {
         intQueue q(1);
         q.push({1});
         std::atomic<bool> returned{false};
         pushResult r = pushResult::queued;
         std::jthread producer([&] {
           r = q.push({2}, intQueue::forever);
           returned = true;
         });
         std::this_thread::sleep_for(20ms);
         EXPECT_FALSE(returned.load());
         q.close();
         producer.join();
         EXPECT_EQ(r, pushResult::closed);
       }},
      {"close wakes a waiting consumer and drops what is queued",
       [] {
         intQueue q(2);
         std::optional<std::vector<int>> got{std::vector<int>{0}};
         std::jthread consumer([&] { got = q.pop(); });
         std::this_thread::sleep_for(20ms);
         q.close();
         consumer.join();
         EXPECT_FALSE(got.has_value());
         intQueue full(2);
         full.push({1});
         full.close();
         EXPECT_FALSE(full.pop().has_value());
         EXPECT_EQ(full.size(), 0u);
       }},
      {"a timed pop on an empty queue gives up",
       [] {
         intQueue q(1);
         EXPECT_FALSE(q.popFor(20ms).has_value());
         q.push({7});
         EXPECT_EQ(q.popFor(20ms)->at(0), 7);
       }},
      {"an item can be taken out of order, looked for and removed",
       [] {
         intQueue q(4);
         for (int i : {1, 2, 3, 4}) q.push({i});
         auto even = [](const std::vector<int>& v) { return v[0] % 2 == 0; };
         EXPECT_EQ(q.tryPopFirst(even)->at(0), 2);
         EXPECT_TRUE(q.any(even));
         EXPECT_TRUE(q.remove({4}));
         EXPECT_FALSE(q.remove({4}));
         EXPECT_FALSE(q.any(even));
         EXPECT_FALSE(q.tryPopFirst(even).has_value());
         EXPECT_EQ(q.takeAll().size(), 2u);
         EXPECT_EQ(q.size(), 0u);
         EXPECT_FALSE(q.closed());
       }},
      {"the first close hands back what was queued",
       [] {
         intQueue q(4);
         q.push({1});
         q.push({2});
         EXPECT_EQ(q.close().size(), 2u);
         EXPECT_TRUE(q.close().empty());
       }},
      {"a closed queue refuses everything, and closes once",
       [] {
         intQueue q(1);
         q.close();
         q.close();
         EXPECT_TRUE(q.closed());
         EXPECT_EQ(q.push({1}), pushResult::closed);
         EXPECT_EQ(q.push({1}, 1s), pushResult::closed);
         EXPECT_FALSE(q.pushDropOldest({1}));
         EXPECT_FALSE(q.tryPop().has_value());
         EXPECT_FALSE(q.popFor(1s).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(TaskSet, JoinWaitsForEveryTaskAlsoThoseStartedByTasks) {
  taskSet ts;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; i++)
    ts.run([&] {
      std::this_thread::sleep_for(10ms);
      ts.run([&] {
        std::this_thread::sleep_for(10ms);
        done++;
      });
      done++;
    });
  ts.join();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(ts.size(), 0u);
  ts.join();  // again: nothing left
}

TEST(TaskSet, JoinFromATaskSkipsItselfAndALaterJoinTakesIt) {
  taskSet ts;
  std::atomic<bool> otherDone{false}, selfJoined{false}, onTask{false};
  std::atomic<bool> release{false};
  ts.run([&] {
    std::this_thread::sleep_for(20ms);
    otherDone = true;
  });
  ts.run([&] {
    onTask = ts.onTask();
    ts.join();  // the other task, not this one
    selfJoined = otherDone.load();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return selfJoined.load(); }));
  EXPECT_TRUE(onTask.load());
  EXPECT_FALSE(ts.onTask());
  EXPECT_EQ(ts.size(), 1u);  // the task that joined from inside is still to be joined
  release = true;
  ts.join();
  EXPECT_EQ(ts.size(), 0u);
}

TEST(TaskSet, EndedTasksAreJoinedAsNewOnesStart) {
  taskSet ts;
  for (int i = 0; i < 50; i++) {
    std::atomic<bool> ran{false};
    ts.run([&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(ts.size(), 50u);
}

TEST(Shutdown, StepsRunInTheirOrderAndAHangEndsTheProcess) {
  std::vector<std::string> order;
  shutdownSteps s;
  s.join = [&] { order.push_back("join"); };
  s.closePeers = [&] { order.push_back("peers"); };
  s.stopAccepting = [&] { order.push_back("accept"); };
  s.stopServices = [&] { order.push_back("services"); };
  // closeMedia left out: nothing to do in that mode.
  runShutdown(s, "test: ", 10s, 1);
  EXPECT_EQ(order, (std::vector<std::string>{"accept", "peers", "services", "join"}));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        shutdownSteps hung;
        hung.closePeers = [] { std::this_thread::sleep_for(10s); };
        runShutdown(hung, "test: ", 50ms, 3);
      },
      ::testing::ExitedWithCode(3), "test: shutdown did not finish within 50ms; exiting");
}
