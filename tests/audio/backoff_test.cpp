#include <gtest/gtest.h>

#include <vector>

#include "backoff.h"

namespace norvale::audio {
namespace {

using namespace std::chrono_literals;

struct step {
  std::chrono::milliseconds ranFor;
  long long wantDelayMs;
  unsigned long long wantAttempt;
};

TEST(Backoff, Schedule) {
  const struct {
    const char* name;
    std::vector<step> steps;
  } cases[] = {
      {"grows by 300 ms", {{0ms, 300, 1}, {10ms, 600, 2}, {4s, 900, 3}, {0ms, 1200, 4}}},
      {"capped at 3000 ms",
       {{0ms, 300, 1},
        {0ms, 600, 2},
        {0ms, 900, 3},
        {0ms, 1200, 4},
        {0ms, 1500, 5},
        {0ms, 1800, 6},
        {0ms, 2100, 7},
        {0ms, 2400, 8},
        {0ms, 2700, 9},
        {0ms, 3000, 10},
        {0ms, 3000, 11},
        {0ms, 3000, 12}}},
      {"a run longer than 5 s starts again", {{0ms, 300, 1}, {0ms, 600, 2}, {5001ms, 300, 1}, {0ms, 600, 2}}},
      {"exactly 5 s is not long enough", {{0ms, 300, 1}, {5000ms, 600, 2}}},
      {"a first long run", {{60s, 300, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backoff b;
    for (const auto& s : c.steps) {
      EXPECT_EQ(b.next(s.ranFor).count(), s.wantDelayMs);
      EXPECT_EQ(b.attempt(), s.wantAttempt);
    }
  }
}

TEST(Backoff, ManyAttemptsStayCapped) {
  backoff b;
  for (int i = 0; i < 100000; ++i) b.next(0ms);
  EXPECT_EQ(b.next(0ms).count(), 3000);
  EXPECT_EQ(b.attempt(), 100001u);
}

}  // namespace
}  // namespace norvale::audio
