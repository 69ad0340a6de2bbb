#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "input_watch.h"

namespace norvale::audio {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, OneShotAndWakesWaiters) {
  stopSignal s;
  EXPECT_FALSE(s.waitFor(1ms));
  std::thread t([&] { s.raise(); });
  EXPECT_TRUE(s.waitFor(10s));
  t.join();
  s.raise();  // again: no effect
  EXPECT_TRUE(s.raised());
}

TEST(InputWatcher, EndOfInputRaisesStop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  stopSignal stop;
  inputWatcher w(fds[0], stop);
  ASSERT_EQ(::write(fds[1], "some input that is read and thrown away, longer than one read of 64 bytes", 72), 72);
  EXPECT_FALSE(stop.waitFor(50ms));
  ::close(fds[1]);
  EXPECT_TRUE(stop.waitFor(10s));
  w.close();
  ::close(fds[0]);
}

TEST(InputWatcher, CloseEndsTheWatcherWithoutStopping) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  stopSignal stop;
  {
    inputWatcher w(fds[0], stop);
    w.close();
    w.close();
  }
  EXPECT_FALSE(stop.raised());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace norvale::audio
