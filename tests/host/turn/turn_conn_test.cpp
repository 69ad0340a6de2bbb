// The relay's connection wrapper, its log and its start lines.
#include "turn/turn_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../../support/log_capture.h"
#include "app/human_bytes.h"
#include "turn/turn_relay.h"
#include "turn/turn_relay_log.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {
constexpr int64_t sec = 1000000000;
constexpr int64_t base = 1800000000 * sec;  // a Unix time in nanoseconds

struct pairFixture {
  int fds[2];
  std::atomic<int64_t> now{base};
  std::vector<std::string> lines;
  std::mutex mu;
  std::unique_ptr<turnConn> conn;
  pairFixture() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    conn = std::make_unique<turnConn>(
        fds[0], "198.18.0.2:40000",
        [this](const std::string& l) {
          std::lock_guard<std::mutex> lk(mu);
          lines.push_back(l);
        },
        [this] { return now.load(); });
  }
  ~pairFixture() { ::close(fds[1]); }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
};
}  // namespace

TEST(TurnConn, CloseLine) {
  struct {
    const char* name;
    std::function<void(pairFixture&)> run;
    std::string want;
  } cases[] = {
      {"the device closes",
       [](pairFixture& p) {
         uint8_t b[2048];
         ::send(p.fds[1], std::string(1500, 'x').data(), 1500, 0);
         p.conn->write(reinterpret_cast<const uint8_t*>("hi"), 2);
         p.conn->read(b, sizeof b);
         ::shutdown(p.fds[1], SHUT_WR);
         p.conn->read(b, sizeof b);
         p.now += 3 * sec + 400000000;
       },
       "norvale-turn: tcp client 198.18.0.2:40000 closed after 3s, in 1KB / out 2B: client closed the connection"},
      {"the host shuts down",
       [](pairFixture& p) {
         p.conn->closeFromHost();
         uint8_t b[16];
         p.conn->read(b, sizeof b);
       },
       "norvale-turn: tcp client 198.18.0.2:40000 closed after 0s, in 0B / out 0B: closed by host"},
      {"a write fails",
       [](pairFixture& p) {
         ::close(p.fds[1]);
         p.fds[1] = -1;
         p.conn->write(reinterpret_cast<const uint8_t*>("hi"), 2);
       },
       "norvale-turn: tcp client 198.18.0.2:40000 closed after 0s, in 0B / out 0B: write error: Broken pipe"},
  };
  for (auto& c : cases) {
    pairFixture p;
    c.run(p);
    p.conn->close();
    p.conn->close();
    auto l = p.got();
    ASSERT_EQ(l.size(), 1u) << c.name;
    EXPECT_EQ(l[0], c.want) << c.name;
  }
}

// A device that stops reading for 12 s while the relay writes to it.
TEST(TurnConn, StalledWrite) {
  pairFixture p;
  int small = 4096;
  setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(p.fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(1 << 20, 'v');
  std::thread writer([&] { p.conn->write(reinterpret_cast<const uint8_t*>(big.data()), big.size()); });
  while (p.conn->writesInProgress() == 0) std::this_thread::sleep_for(1ms);
  // The watcher's ticks, every 250 ms of the hand-advanced clock.
  for (int64_t t = 0; t <= 12 * sec; t += sec / 4) p.conn->checkStall(base + t);
  p.now = base + 12 * sec;
  std::thread reader([&] {
    std::vector<char> b(65536);
    size_t n = 0;
    while (n < big.size()) {
      ssize_t r = ::recv(p.fds[1], b.data(), b.size(), 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
  });
  writer.join();
  reader.join();
  p.conn->close();
  std::vector<std::string> want = {
      "norvale-turn: write to 198.18.0.2:40000 stalled 1s so far (path congested: client not acknowledging)",
      "norvale-turn: write to 198.18.0.2:40000 stalled 6s so far (path congested: client not acknowledging)",
      "norvale-turn: write to 198.18.0.2:40000 stalled 11s so far (path congested: client not acknowledging)",
      "norvale-turn: write to 198.18.0.2:40000 resumed after 12s",
      "norvale-turn: tcp client 198.18.0.2:40000 closed after 12s, in 0B / out 1.0MB, longest write stall 12s: "
      "closed by host",
  };
  EXPECT_EQ(p.got(), want);
}

TEST(TurnConn, EndReasons) {
  struct {
    turnEndCause cause;
    const char* want;
  } cases[] = {
      {{}, "closed by host"},
      {{"read", turnEndCause::kind::closedLocally, 0}, "closed by host"},
      {{"read", turnEndCause::kind::endOfStream, 0}, "client closed the connection"},
      {{"read", turnEndCause::kind::system, ECONNRESET}, "read error: Connection reset by peer"},
      {{"write", turnEndCause::kind::system, EPIPE}, "write error: Broken pipe"},
  };
  for (auto& c : cases) EXPECT_EQ(endReason(c.cause), c.want);
}

TEST(TurnLog, HumanBytes) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0B"}, {1023, "1023B"}, {1024, "1KB"}, {1048575, "1024KB"}, {1048576, "1.0MB"}, {5505024, "5.2MB"}};
  for (auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(TurnLog, RepeatedWarningsAreLimited) {
  norvale::testing::logCapture logs;
  auto limiter = std::make_shared<logLimiter>();
  turnLoggerFactory factory(limiter);
  auto a = factory.NewLogger("turn"), b = factory.NewLogger("allocation");
  auto t = logLimiter::clock::now();
  a->now = b->now = [&] { return t; };
  for (int i = 0; i < 20; i++) {
    a->warnf("peer %d refused", i);
    t += 100ms;
  }
  b->warnf("peer %d refused", 99);  // another scope has a window of its own
  a->debug("never shown");
  t += 10s;
  a->warnf("peer %d refused", 20);
  auto l = logs.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find("norvale-turn: turn warn: peer 0 refused\n"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find("norvale-turn: allocation warn: peer 99 refused\n"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find("norvale-turn: turn warn: peer 20 refused (+19 similar suppressed)"), std::string::npos) << l[2];
}

TEST(TurnRelay, StartLines) {
  norvale::testing::logCapture logs;
  EXPECT_FALSE(startTURNRelay(0, "tok"));
  EXPECT_TRUE(logs.has("norvale-turn: disabled (--turn-port 0)"));

  // A port some other socket holds.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(holder, 1);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_FALSE(startTURNRelay(port, "tok"));
  EXPECT_TRUE(
      logs.has(sfmt("norvale-turn: listen tcp4 :%d failed: bind: Address already in use — TURN relay "
                    "disabled, subnet clients will fall back to (unreliable) UDP",
                    port)));
  ::close(holder);

  // Free again: the relay starts, without a token on the fallback password.
  auto r = startTURNRelay(port, "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(
      logs.has(sfmt("norvale-turn: relay on tcp://0.0.0.0:%d (realm=\"norvale\" user=\"norvale\" relay-ip=", port)));
  EXPECT_TRUE(logs.has(" auth=false)"));
  r->Close();
  r->Close();
}

TEST(TurnConn, HostCloseAfterTheEndLeavesAReusedDescriptorAlone) {
  pairFixture f;
  int old = f.fds[0];
  f.conn->close();
  // The connection's number is handed out again, to a socket that is none of its business.
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_TRUE(other[0] == old || other[1] == old);
  f.conn->closeFromHost();
  char b = 0;
  EXPECT_EQ(send(other[0], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recv(other[1], &b, 1, 0), 1);
  EXPECT_EQ(send(other[1], "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(recv(other[0], &b, 1, 0), 1);
  ::close(other[0]);
  ::close(other[1]);
}
