#include "transport/liveness.h"

#include <gtest/gtest.h>

#include <vector>

using namespace norvale;
using namespace std::chrono_literals;

namespace {
// One event: a state from the stack, or a check with the device silent for `idle`.
struct ev {
  pcState stack;
  std::chrono::milliseconds idle{-1};
};
ev stack(pcState s) { return {s}; }
ev silent(std::chrono::milliseconds d) { return {pcState::new_, d}; }
constexpr auto fresh = pcState::new_, connecting = pcState::connecting, connected = pcState::connected,
               disconnected = pcState::disconnected, failed = pcState::failed, closed = pcState::closed;
}  // namespace

TEST(Liveness, ReportedStates) {
  struct {
    const char* name;
    std::vector<ev> events;
    std::vector<pcState> want;
  } cases[] = {
      {"vanished device",
       {stack(connecting), stack(connected), silent(1s), silent(6s), silent(25s)},
       {connecting, connected, disconnected, failed}},
      {"the stack's own checks after the connect do not hide a disconnection",
       {stack(connecting), stack(connected), stack(connecting), stack(connected), silent(6s), silent(7s),
        stack(disconnected), silent(25s)},
       {connecting, connected, disconnected, failed}},
      {"traffic again after a disconnection",
       {stack(connected), silent(6s), silent(100ms), silent(6500ms)},
       {connected, disconnected, connected, disconnected}},
      {"the stack's failure and close end the reports",
       {stack(connected), stack(failed), stack(closed), silent(30s)},
       {connected, failed}},
      {"a device that closes its association", {stack(connected), stack(closed), silent(7s)}, {connected, closed}},
      {"before the first connect silence means nothing",
       {stack(fresh), stack(connecting), silent(30s), stack(disconnected), stack(failed)},
       {connecting, failed}},
  };
  for (auto& c : cases) {
    connectionLiveness live(6s, 25s);
    auto t0 = connectionLiveness::clock::now();
    std::vector<pcState> got;
    for (auto& e : c.events) {
      auto s = e.idle.count() >= 0 ? live.tick(t0 + e.idle, t0) : live.stackState(e.stack);
      if (s) got.push_back(*s);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}
