// The relay as devices meet it: the real server on a TCP port, clients on real sockets
// from several loopback addresses, requests built and signed by libnice's client side.
#include "turn/turn_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "../../support/log_capture.h"
#include "stun_attributes.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

const auto& known = norvale::testing::knownStunAttributes;
const std::string password = "s3cret";

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A relay on a port of its own, with the given settings.
struct relayFixture {
  int port = freePort();
  std::unique_ptr<turnRelay> relay;
  explicit relayFixture(const turnRelaySettings& s = {}) { relay = startTURNRelay(port, password, s); }
};

void putAttr(std::vector<uint8_t>& m, uint16_t type, const std::vector<uint8_t>& value, int len = -1) {
  uint16_t l = static_cast<uint16_t>(len < 0 ? value.size() : len);
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(l >> 8),
                     static_cast<uint8_t>(l)});
  m.insert(m.end(), value.begin(), value.end());
  while (m.size() % 4) m.push_back(0);
}
void setLength(std::vector<uint8_t>& m) {
  uint16_t l = static_cast<uint16_t>(m.size() - 20);
  m[2] = static_cast<uint8_t>(l >> 8);
  m[3] = static_cast<uint8_t>(l);
}

// One device connection.
struct client {
  int fd = -1;
  std::string nonce;
  bool fingerprint = false;

  client(int port, const char* from = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~client() { ::close(fd); }

  std::vector<uint8_t> request(StunMethod m, const std::function<void(StunMessage&)>& attrs, bool sign = true) {
    StunAgent agent;
    auto flags = STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS;
    if (fingerprint) flags = static_cast<StunAgentUsageFlags>(flags | STUN_AGENT_USAGE_USE_FINGERPRINT);
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389, flags);
    std::vector<uint8_t> buf(2048);
    StunMessage msg;
    stun_agent_init_request(&agent, &msg, buf.data(), buf.size(), m);
    if (attrs) attrs(msg);
    if (sign && !nonce.empty()) {
      stun_message_append_string(&msg, STUN_ATTRIBUTE_USERNAME, "norvale");
      stun_message_append_string(&msg, STUN_ATTRIBUTE_REALM, "norvale");
      stun_message_append_string(&msg, STUN_ATTRIBUTE_NONCE, nonce.c_str());
    }
    bool withKey = sign && !nonce.empty();
    size_t n =
        stun_agent_finish_message(&agent, &msg, withKey ? reinterpret_cast<const uint8_t*>(password.data()) : nullptr,
                                  withKey ? password.size() : 0);
    buf.resize(n);
    return buf;
  }
  void send(const std::vector<uint8_t>& m) {
    ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
  }

  // The next reply: its class and error code (0 for none); false when the relay closed
  // the connection (or nothing came within `wait`).
  bool reply(int& cls, int& error, std::string* nonceOut = nullptr, std::chrono::milliseconds wait = 5s) {
    std::vector<uint8_t> in;
    for (;;) {
      if (in.size() >= 20 && in.size() >= 20u + (in[2] << 8 | in[3])) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      uint8_t buf[4096];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      in.insert(in.end(), buf, buf + r);
    }
    StunMessage msg{};
    msg.buffer = in.data();
    msg.buffer_len = in.size();
    cls = stun_message_get_class(&msg);
    error = 0;
    if (cls == STUN_ERROR) stun_message_find_error(&msg, &error);
    if (nonceOut) {
      uint16_t n = 0;
      auto* p = static_cast<const char*>(stun_message_find(&msg, STUN_ATTRIBUTE_NONCE, &n));
      if (p) *nonceOut = std::string(p, n);
    }
    return true;
  }
  // The relay ended the connection (within a few seconds).
  bool closedByRelay() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    uint8_t b;
    return recv(fd, &b, 1, 0) <= 0;
  }
  bool stillOpen(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  static void transport(StunMessage& m) { stun_message_append32(&m, STUN_ATTRIBUTE_REQUESTED_TRANSPORT, 17u << 24); }
  // The 401 that carries the nonce.
  void challenge() {
    send(request(STUN_ALLOCATE, transport, false));
    int cls = 0, err = 0;
    ASSERT_TRUE(reply(cls, err, &nonce));
    ASSERT_EQ(err, 401);
  }
  int allocate() {
    challenge();
    send(request(STUN_ALLOCATE, transport));
    int cls = 0, err = 0;
    if (!reply(cls, err)) return -1;
    return err;
  }
  int binding() {
    send(request(STUN_BINDING, nullptr, false));
    int cls = 0, err = 0;
    if (!reply(cls, err)) return -1;
    return cls == STUN_RESPONSE ? 0 : err;
  }
};

std::vector<uint8_t> peerAttr(const char* ip, int port) {
  sockaddr_in a{};
  inet_pton(AF_INET, ip, &a.sin_addr);
  uint32_t x = ntohl(a.sin_addr.s_addr) ^ 0x2112A442;
  uint16_t p = static_cast<uint16_t>(port ^ 0x2112);
  return {0,
          1,
          static_cast<uint8_t>(p >> 8),
          static_cast<uint8_t>(p),
          static_cast<uint8_t>(x >> 24),
          static_cast<uint8_t>(x >> 16),
          static_cast<uint8_t>(x >> 8),
          static_cast<uint8_t>(x)};
}

}  // namespace

TEST(TurnRelayHardening, MessageIntegrityLayout) {
  // Each row on a connection of its own that holds an allocation.
  struct {
    const char* name;
    bool fingerprint;
    std::function<std::vector<uint8_t>(client&)> build;
    int want;  // error code, 0 = success
  } cases[] = {
      {"signed refresh", false, [](client& c) { return c.request(STUN_REFRESH, nullptr); }, 0},
      {"signed refresh with FINGERPRINT after the signature", true,
       [](client& c) { return c.request(STUN_REFRESH, nullptr); }, 0},
      {"MESSAGE-INTEGRITY of no bytes, last", false,
       [](client& c) {
         auto m = c.request(STUN_REFRESH, nullptr);
         m.resize(m.size() - 20);
         m[m.size() - 2] = 0;
         m[m.size() - 1] = 0;
         setLength(m);
         return m;
       },
       400},
      {"MESSAGE-INTEGRITY of 19 bytes", false,
       [](client& c) {
         auto m = c.request(STUN_REFRESH, nullptr);
         m[m.size() - 21] = 19;
         return m;
       },
       400},
      {"an unsigned XOR-PEER-ADDRESS after the signature", false,
       [](client& c) {
         auto m = c.request(STUN_CREATEPERMISSION, nullptr);
         putAttr(m, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, peerAttr("192.0.2.1", 9));
         setLength(m);
         return m;
       },
       400},
      {"an unknown attribute after the signature", false,
       [](client& c) {
         auto m = c.request(STUN_REFRESH, nullptr);
         putAttr(m, 0x8030, {1, 2, 3, 4});
         setLength(m);
         return m;
       },
       400},
  };
  relayFixture f;
  ASSERT_TRUE(f.relay);
  for (auto& row : cases) {
    SCOPED_TRACE(row.name);
    client c(f.port);
    c.fingerprint = row.fingerprint;
    ASSERT_EQ(c.allocate(), 0);
    c.send(row.build(c));
    int cls = 0, err = 0;
    ASSERT_TRUE(c.reply(cls, err));
    EXPECT_EQ(err, row.want);
    // The connection still serves.
    EXPECT_EQ(c.binding(), 0);
  }
}

TEST(TurnRelayHardening, QuietConnectionsAreClosed) {
  turnRelaySettings s;
  s.helloTimeout = 300ms;
  s.idleTimeout = 600ms;
  struct {
    const char* name;
    std::function<void(client&)> start;
    bool closes;
    const char* line;
  } cases[] = {
      {"nothing sent", [](client&) {}, true, "closed: no STUN message"},
      {"half a STUN header",
       [](client& c) {
         auto m = c.request(STUN_BINDING, nullptr, false);
         m.resize(10);
         c.send(m);
       },
       true, "closed: no STUN message"},
      {"a binding, then nothing", [](client& c) { EXPECT_EQ(c.binding(), 0); }, true,
       "closed: idle without an allocation"},
      {"an allocation", [](client& c) { EXPECT_EQ(c.allocate(), 0); }, false, ""},
  };
  for (auto& row : cases) {
    SCOPED_TRACE(row.name);
    norvale::testing::logCapture logs;
    relayFixture f(s);
    ASSERT_TRUE(f.relay);
    client c(f.port);
    row.start(c);
    if (row.closes) {
      EXPECT_TRUE(c.closedByRelay());
      EXPECT_TRUE(logs.has(row.line));
      // The close line follows the socket's close.
      for (int i = 0; i < 200 && !logs.has("closed by host"); i++) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(logs.has("closed by host"));
    } else {
      EXPECT_TRUE(c.stillOpen(700ms));
      EXPECT_EQ(c.binding(), 0);
    }
  }
}

TEST(TurnRelayHardening, BoundsPerRemoteAddress) {
  turnRelaySettings s;
  s.maxConnectionsPerAddress = 3;
  s.maxAllocationsPerAddress = 2;
  norvale::testing::logCapture logs;
  relayFixture f(s);
  ASSERT_TRUE(f.relay);

  // Connections: a fourth from one address is refused, another address is served.
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<client>(f.port, "127.0.0.2"));
    EXPECT_EQ(held.back()->binding(), 0);
  }
  client fourth(f.port, "127.0.0.2");
  EXPECT_TRUE(fourth.closedByRelay());
  EXPECT_TRUE(logs.has("refused: 3 connections from this address"));
  client other(f.port, "127.0.0.3");
  EXPECT_EQ(other.binding(), 0);

  // Allocations: a third from one address is refused (486), another address gets one.
  struct {
    const char* from;
    int want;
  } allocs[] = {{"127.0.0.4", 0}, {"127.0.0.4", 0}, {"127.0.0.4", 486}, {"127.0.0.5", 0}};
  std::vector<std::unique_ptr<client>> allocated;
  for (auto& a : allocs) {
    SCOPED_TRACE(a.from);
    allocated.push_back(std::make_unique<client>(f.port, a.from));
    EXPECT_EQ(allocated.back()->allocate(), a.want);
  }
  EXPECT_TRUE(logs.has("refused: 2 allocations from this address"));
}

TEST(TurnRelayHardening, ConnectionLinesAreLimitedPerAddress) {
  turnRelaySettings s;
  s.connLogBurst = 4;
  norvale::testing::logCapture logs;
  relayFixture f(s);
  ASSERT_TRUE(f.relay);
  for (int i = 0; i < 20; i++) {
    client c(f.port, "127.0.0.6");
    EXPECT_EQ(c.binding(), 0);
  }
  client quiet(f.port, "127.0.0.7");
  EXPECT_EQ(quiet.binding(), 0);
  // Every connection of .6 is closed (the relay may not have logged the last one yet).
  for (int i = 0; i < 200 && f.relay->connections() > 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.count("norvale-turn: tcp client 127.0.0.6:"), 4);
  EXPECT_TRUE(logs.has("norvale-turn: tcp client 127.0.0.7:"));
  // A device that authenticated and holds an allocation: its close line is written anyway.
  {
    client device(f.port, "127.0.0.6");
    EXPECT_EQ(device.allocate(), 0);
  }
  for (int i = 0; i < 200 && logs.count("norvale-turn: tcp client 127.0.0.6:") < 5; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.count("norvale-turn: tcp client 127.0.0.6:"), 5);
  EXPECT_TRUE(logs.has(": client closed the connection"));
}
