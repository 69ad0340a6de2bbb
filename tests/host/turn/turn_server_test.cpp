// The TURN server driven frame by frame with a clock advanced by hand, against requests
// built and signed by libnice's own client side.
#include "turn/turn_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>

#include <cstring>
#include <set>

#include "../../support/log_capture.h"
#include "stun_attributes.h"
#include "turn/turn_relay.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

const auto& known = norvale::testing::knownStunAttributes;

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Relay sockets that record what they send; the live ports are shared with the test.
struct fakeRelay : relaySocket {
  fakeRelay(int p, std::set<int>& live, std::vector<std::pair<sockaddr_in, std::string>>& sent)
      : port_(p), live_(live), sent_(sent) {
    live_.insert(p);
  }
  ~fakeRelay() override { live_.erase(port_); }
  int port() const override { return port_; }
  void sendTo(const sockaddr_in& peer, const uint8_t* d, size_t n) override {
    sent_.push_back({peer, std::string(reinterpret_cast<const char*>(d), n)});
  }
  int port_;
  std::set<int>& live_;
  std::vector<std::pair<sockaddr_in, std::string>>& sent_;
};

// A parsed reply: class, method, error code, and the message for attribute lookups.
struct reply {
  std::vector<uint8_t> bytes;
  StunMessage msg{};
  int error = 0;
  StunClass cls() const { return stun_message_get_class(&msg); }
  std::string str(StunAttribute a) const {
    uint16_t n = 0;
    auto* p = static_cast<const char*>(stun_message_find(&msg, a, &n));
    return p ? std::string(p, n) : "";
  }
  sockaddr_in xorAddr(StunAttribute a) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    sockaddr_in out{};
    if (stun_message_find_xor_addr(&msg, a, &ss, &len) == STUN_MESSAGE_RETURN_SUCCESS) memcpy(&out, &ss, sizeof out);
    return out;
  }
};

struct fixture {
  std::set<int> live;
  std::vector<std::pair<sockaddr_in, std::string>> sent;
  int nextPort = 50000;
  turnClock::time_point now = turnClock::time_point() + 1000h;
  std::string password = "s3cret";
  std::unique_ptr<turnServer> server;
  StunAgent client;

  explicit fixture(int maxAllocations = 64, int perAddress = 0) {
    turnServerConfig cfg;
    cfg.key = turnLongTermKey("norvale", "norvale", password);
    inet_pton(AF_INET, "198.18.0.1", &cfg.relayIP);
    cfg.isOwnAddress = [](const in_addr& a) { return ntohl(a.s_addr) == 0xC6120001; };  // 198.18.0.1
    cfg.maxAllocations = maxAllocations;
    cfg.maxAllocationsPerAddress = perAddress > 0 ? perAddress : maxAllocations;
    server = std::make_unique<turnServer>(
        cfg,
        [this](std::string&) -> std::unique_ptr<relaySocket> {
          return std::make_unique<fakeRelay>(nextPort++, live, sent);
        },
        std::make_shared<turnLogger>("turn", std::make_shared<logLimiter>()));
    // The client derives the key from the password itself (libnice's long-term mode).
    stun_agent_init(&client, known, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS);
  }

  // One request from the client; `attrs` adds the method's attributes.
  std::vector<uint8_t> request(StunMethod m, const std::string& nonce, const std::function<void(StunMessage&)>& attrs,
                               const std::string& user = "norvale", const std::string* pw = nullptr) {
    std::vector<uint8_t> buf(2048);
    StunMessage msg;
    // A fresh agent each time: it keeps the ids of the requests it sent in a small table.
    stun_agent_init(&client, known, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_LONG_TERM_CREDENTIALS);
    stun_agent_init_request(&client, &msg, buf.data(), buf.size(), m);
    if (attrs) attrs(msg);
    const std::string& p = pw ? *pw : password;
    if (!nonce.empty()) {
      stun_message_append_string(&msg, STUN_ATTRIBUTE_USERNAME, user.c_str());
      stun_message_append_string(&msg, STUN_ATTRIBUTE_REALM, "norvale");
      stun_message_append_string(&msg, STUN_ATTRIBUTE_NONCE, nonce.c_str());
    }
    size_t n =
        stun_agent_finish_message(&client, &msg, nonce.empty() ? nullptr : reinterpret_cast<const uint8_t*>(p.data()),
                                  nonce.empty() ? 0 : p.size());
    buf.resize(n);
    return buf;
  }

  std::vector<reply> send(turnSession& s, const std::vector<uint8_t>& frame) {
    turnFrameReader r;
    r.feed(frame.data(), frame.size());
    std::vector<uint8_t> f;
    std::string err, out;
    auto k = r.next(f, err);
    EXPECT_NE(k, turnFrameReader::kind::none);
    if (k == turnFrameReader::kind::error) return {};
    server->handleFrame(s, k, f, now, out);
    return parse(out);
  }

  static std::vector<reply> parse(const std::string& out) {
    std::vector<reply> rs;
    turnFrameReader r;
    r.feed(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    std::vector<uint8_t> f;
    std::string err;
    while (r.next(f, err) == turnFrameReader::kind::stun) {
      reply x;
      x.bytes = f;
      x.msg.buffer = x.bytes.data();
      x.msg.buffer_len = x.bytes.size();
      if (x.cls() == STUN_ERROR) stun_message_find_error(&x.msg, &x.error);
      rs.push_back(std::move(x));
    }
    for (auto& x : rs) x.msg.buffer = x.bytes.data();
    return rs;
  }

  // Allocate with the credential dance; returns the nonce in use.
  std::string allocate(turnSession& s) {
    auto r = send(s, request(STUN_ALLOCATE, "", transport));
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return "";
    EXPECT_EQ(r[0].error, 401);
    std::string nonce = r[0].str(STUN_ATTRIBUTE_NONCE);
    auto ok = send(s, request(STUN_ALLOCATE, nonce, transport));
    EXPECT_EQ(ok.size(), 1u);
    if (!ok.empty()) {
      EXPECT_EQ(ok[0].cls(), STUN_RESPONSE) << ok[0].error;
    }
    return nonce;
  }

  static void transport(StunMessage& m) { stun_message_append32(&m, STUN_ATTRIBUTE_REQUESTED_TRANSPORT, 17u << 24); }
  static std::function<void(StunMessage&)> peer(const char* ip, int port) {
    return [=](StunMessage& m) {
      sockaddr_in a = addr(ip, port);
      sockaddr_storage ss{};
      memcpy(&ss, &a, sizeof a);
      stun_message_append_xor_addr(&m, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss, sizeof a);
    };
  }
  static std::function<void(StunMessage&)> bind(const char* ip, int port, uint16_t ch) {
    return [=](StunMessage& m) {
      peer(ip, port)(m);
      stun_message_append32(&m, STUN_ATTRIBUTE_CHANNEL_NUMBER, static_cast<uint32_t>(ch) << 16);
    };
  }
};

}  // namespace

TEST(TurnServer, LongTermCredentials) {
  fixture f;
  auto s = f.server->open(addr("198.18.0.2", 40000));
  auto challenge = f.send(s, f.request(STUN_ALLOCATE, "", fixture::transport));
  ASSERT_EQ(challenge.size(), 1u);
  EXPECT_EQ(challenge[0].error, 401);
  EXPECT_EQ(challenge[0].str(STUN_ATTRIBUTE_REALM), "norvale");
  std::string nonce = challenge[0].str(STUN_ATTRIBUTE_NONCE);
  ASSERT_FALSE(nonce.empty());

  std::string wrongPw = "other";
  struct {
    const char* name;
    std::vector<uint8_t> req;
    int want;
  } refused[] = {
      {"another user", f.request(STUN_ALLOCATE, nonce, fixture::transport, "admin"), 401},
      {"another password", f.request(STUN_ALLOCATE, nonce, fixture::transport, "norvale", &wrongPw), 401},
      {"an unknown nonce", f.request(STUN_ALLOCATE, "feedbeef", fixture::transport), 438},
  };
  for (auto& c : refused) {
    auto r = f.send(s, c.req);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].error, c.want) << c.name;
    EXPECT_FALSE(s.alloc) << c.name;
  }

  auto ok = f.send(s, f.request(STUN_ALLOCATE, nonce, fixture::transport));
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_EQ(ok[0].cls(), STUN_RESPONSE) << ok[0].error;
  sockaddr_in relay = ok[0].xorAddr(STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS);
  EXPECT_EQ(ntohl(relay.sin_addr.s_addr), 0xC6120001u);
  EXPECT_EQ(ntohs(relay.sin_port), 50000);
  EXPECT_EQ(ntohs(ok[0].xorAddr(STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS).sin_port), 40000);
  EXPECT_TRUE(stun_message_has_attribute(&ok[0].msg, STUN_ATTRIBUTE_MESSAGE_INTEGRITY));

  // A nonce an hour old is stale: 438 with a fresh one, which then works.
  auto s2 = f.server->open(addr("198.18.0.2", 40001));
  std::string old = f.send(s2, f.request(STUN_ALLOCATE, "", fixture::transport))[0].str(STUN_ATTRIBUTE_NONCE);
  f.now += 3600s;
  auto stale = f.send(s2, f.request(STUN_ALLOCATE, old, fixture::transport));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].error, 438);
  EXPECT_EQ(stale[0].str(STUN_ATTRIBUTE_REALM), "norvale");
  std::string fresh = stale[0].str(STUN_ATTRIBUTE_NONCE);
  EXPECT_NE(fresh, old);
  auto again = f.send(s2, f.request(STUN_ALLOCATE, fresh, fixture::transport));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].cls(), STUN_RESPONSE) << again[0].error;
}

TEST(TurnServer, PeersOnlyAmongTheHostsOwnAddresses) {
  fixture f;
  norvale::testing::logCapture logs;
  auto s = f.server->open(addr("198.18.0.2", 40000));
  std::string nonce = f.allocate(s);
  struct {
    const char* name;
    StunMethod method;
    std::function<void(StunMessage&)> attrs;
    int want;  // 0: success
  } cases[] = {
      {"permission for a host address", STUN_CREATEPERMISSION, fixture::peer("198.18.0.1", 5000), 0},
      {"permission for another address", STUN_CREATEPERMISSION, fixture::peer("10.1.2.3", 5000), 403},
      {"permission without a peer", STUN_CREATEPERMISSION, nullptr, 400},
      {"channel to a host address", STUN_CHANNELBIND, fixture::bind("198.18.0.1", 5000, 0x4000), 0},
      {"channel to another address", STUN_CHANNELBIND, fixture::bind("192.168.1.1", 5000, 0x4001), 403},
      {"channel number out of range", STUN_CHANNELBIND, fixture::bind("198.18.0.1", 5001, 0x3FFF), 400},
      {"channel already bound elsewhere", STUN_CHANNELBIND, fixture::bind("198.18.0.1", 5001, 0x4000), 400},
      {"peer already on another channel", STUN_CHANNELBIND, fixture::bind("198.18.0.1", 5000, 0x4002), 400},
      {"the same binding again refreshes it", STUN_CHANNELBIND, fixture::bind("198.18.0.1", 5000, 0x4000), 0},
  };
  for (auto& c : cases) {
    auto r = f.send(s, f.request(c.method, nonce, c.attrs));
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].error, c.want) << c.name;
  }
  EXPECT_EQ(s.alloc->permissions.size(), 1u);
  EXPECT_EQ(logs.count("norvale-turn: turn warn: peer 10.1.2.3:5000 refused for 198.18.0.2:40000"), 1);
}

TEST(TurnServer, RelaysBothWays) {
  fixture f;
  auto s = f.server->open(addr("198.18.0.2", 40000));
  std::string nonce = f.allocate(s);
  auto hostPeer = addr("198.18.0.1", 5000), otherPort = addr("198.18.0.1", 5002);
  std::string out;

  // Nothing passes before a permission.
  f.server->fromPeer(s, hostPeer, reinterpret_cast<const uint8_t*>("early"), 5, f.now, out);
  EXPECT_TRUE(out.empty());

  ASSERT_EQ(f.send(s, f.request(STUN_CREATEPERMISSION, nonce, fixture::peer("198.18.0.1", 5002)))[0].error, 0);
  ASSERT_EQ(f.send(s, f.request(STUN_CHANNELBIND, nonce, fixture::bind("198.18.0.1", 5000, 0x4001)))[0].error, 0);

  // Send indication and ChannelData towards the peer.
  {
    std::vector<uint8_t> buf(256);
    StunMessage m;
    stun_agent_init_indication(&f.client, &m, buf.data(), buf.size(), STUN_IND_SEND);
    fixture::peer("198.18.0.1", 5002)(m);
    stun_message_append_bytes(&m, STUN_ATTRIBUTE_DATA, "hello", 5);
    buf.resize(stun_agent_finish_message(&f.client, &m, nullptr, 0));
    f.send(s, buf);
    std::vector<uint8_t> cd = {0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c', 0};
    f.send(s, cd);
  }
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].second, "hello");
  EXPECT_EQ(ntohs(f.sent[0].first.sin_port), 5002);
  EXPECT_EQ(f.sent[1].second, "abc");
  EXPECT_EQ(ntohs(f.sent[1].first.sin_port), 5000);

  // From the bound peer: ChannelData padded to four bytes; from the other: a Data indication.
  out.clear();
  f.server->fromPeer(s, hostPeer, reinterpret_cast<const uint8_t*>("xyzzy"), 5, f.now, out);
  EXPECT_EQ(out, std::string("\x40\x01\x00\x05xyzzy\0\0\0", 12));
  out.clear();
  f.server->fromPeer(s, otherPort, reinterpret_cast<const uint8_t*>("data"), 4, f.now, out);
  auto r = fixture::parse(out);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cls(), STUN_INDICATION);
  EXPECT_EQ(r[0].str(STUN_ATTRIBUTE_DATA), "data");
  EXPECT_EQ(ntohs(r[0].xorAddr(STUN_ATTRIBUTE_XOR_PEER_ADDRESS).sin_port), 5002);
}

TEST(TurnServer, Lifetimes) {
  fixture f;
  auto s = f.server->open(addr("198.18.0.2", 40000));
  std::string nonce = f.allocate(s);
  ASSERT_EQ(f.send(s, f.request(STUN_CHANNELBIND, nonce, fixture::bind("198.18.0.1", 5000, 0x4000)))[0].error, 0);
  auto start = f.now;
  f.server->expire(s, start + 299s);
  EXPECT_EQ(s.alloc->permissions.size(), 1u);
  f.server->expire(s, start + 300s);
  EXPECT_TRUE(s.alloc->permissions.empty()) << "permissions live 300 s";
  EXPECT_EQ(s.alloc->channels.size(), 1u);
  f.server->expire(s, start + 599s);
  EXPECT_EQ(s.alloc->channels.size(), 1u);
  ASSERT_TRUE(s.alloc);
  f.server->expire(s, start + 600s);
  EXPECT_FALSE(s.alloc) << "allocations live 600 s unless refreshed";
  EXPECT_TRUE(f.live.empty());
  EXPECT_EQ(f.server->allocations(), 0);

  // Refresh with lifetime 0 deletes at once; a second Allocate on one connection is refused.
  auto s2 = f.server->open(addr("198.18.0.2", 40001));
  std::string n2 = f.allocate(s2);
  EXPECT_EQ(f.send(s2, f.request(STUN_ALLOCATE, n2, fixture::transport))[0].error, 437);
  auto del = f.send(
      s2, f.request(STUN_REFRESH, n2, [](StunMessage& m) { stun_message_append32(&m, STUN_ATTRIBUTE_LIFETIME, 0); }));
  EXPECT_EQ(del[0].error, 0);
  EXPECT_FALSE(s2.alloc);
  EXPECT_TRUE(f.live.empty());
  EXPECT_EQ(f.send(s2, f.request(STUN_REFRESH, n2, nullptr))[0].error, 437);
}

TEST(TurnServer, AThousandConnectionsNeverRefreshedReleaseEveryPort) {
  fixture f(1000);
  std::vector<turnSession> sessions;
  for (int i = 0; i < 1000; i++) {
    sessions.push_back(f.server->open(addr("198.18.0.2", 10000 + i)));
    f.allocate(sessions.back());
  }
  EXPECT_EQ(f.live.size(), 1000u);
  auto t = f.now + 600s;
  // Half of them are dropped by the device, the other half simply run out.
  for (size_t i = 0; i < sessions.size(); i++) {
    if (i % 2)
      f.server->close(sessions[i]);
    else
      f.server->expire(sessions[i], t);
  }
  EXPECT_TRUE(f.live.empty());
  EXPECT_EQ(f.server->allocations(), 0);
}

TEST(TurnServer, AllocationsAreBoundedInTotal) {
  fixture f(2);
  auto a = f.server->open(addr("198.18.0.2", 1)), b = f.server->open(addr("198.18.0.2", 2)),
       c = f.server->open(addr("198.18.0.2", 3));
  f.allocate(a);
  f.allocate(b);
  auto r = f.send(c, f.request(STUN_ALLOCATE, "", fixture::transport));
  auto full = f.send(c, f.request(STUN_ALLOCATE, r[0].str(STUN_ATTRIBUTE_NONCE), fixture::transport));
  EXPECT_EQ(full[0].error, 486);
  f.server->close(a);
  auto now = f.send(c, f.request(STUN_ALLOCATE, r[0].str(STUN_ATTRIBUTE_NONCE), fixture::transport));
  EXPECT_EQ(now[0].cls(), STUN_RESPONSE);
}

TEST(TurnServer, BadInput) {
  fixture f;
  auto s = f.server->open(addr("198.18.0.2", 40000));
  // An Allocate with a comprehension-required attribute the server does not know.
  auto unknown = f.request(STUN_ALLOCATE, "", [](StunMessage& m) {
    fixture::transport(m);
    stun_message_append32(&m, static_cast<StunAttribute>(0x0031), 7);
  });
  auto r = f.send(s, unknown);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, 420);

  // An attribute whose length runs past the end of the message.
  auto past = f.request(STUN_ALLOCATE, "", fixture::transport);
  past[22] = 0x00;
  past[23] = 0x40;
  r = f.send(s, past);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, 400);

  // Integrity that does not match the message.
  auto ch = f.send(s, f.request(STUN_ALLOCATE, "", fixture::transport));
  auto signed_ = f.request(STUN_ALLOCATE, ch[0].str(STUN_ATTRIBUTE_NONCE), fixture::transport);
  signed_[signed_.size() - 1] ^= 1;
  r = f.send(s, signed_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, 401);
  EXPECT_FALSE(s.alloc);
}

TEST(TurnFrameReader, Framing) {
  auto stunHeader = [](uint16_t len, uint32_t cookie) {
    std::vector<uint8_t> h = {0x00,
                              0x01,
                              static_cast<uint8_t>(len >> 8),
                              static_cast<uint8_t>(len),
                              static_cast<uint8_t>(cookie >> 24),
                              static_cast<uint8_t>(cookie >> 16),
                              static_cast<uint8_t>(cookie >> 8),
                              static_cast<uint8_t>(cookie)};
    h.resize(20 + len);
    return h;
  };
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<turnFrameReader::kind> want;
  } cases[] = {
      {"truncated header", {0x00, 0x01, 0x00}, {turnFrameReader::kind::none}},
      {"a whole message", stunHeader(4, 0x2112A442), {turnFrameReader::kind::stun, turnFrameReader::kind::none}},
      {"message cut in the middle",
       [&] {
         auto h = stunHeader(8, 0x2112A442);
         h.resize(24);
         return h;
       }(),
       {turnFrameReader::kind::none}},
      {"length not a multiple of four", stunHeader(6, 0x2112A442), {turnFrameReader::kind::error}},
      {"no magic cookie", stunHeader(0, 0x01020304), {turnFrameReader::kind::error}},
      {"neither STUN nor ChannelData", {0x80, 0, 0, 0}, {turnFrameReader::kind::error}},
      {"ChannelData with its padding",
       {0x40, 0x00, 0x00, 0x01, 'x', 0, 0, 0, 0x40, 0x00, 0x00, 0x00},
       {turnFrameReader::kind::channelData, turnFrameReader::kind::channelData, turnFrameReader::kind::none}},
      {"ChannelData longer than what came", {0x40, 0x00, 0x01, 0x00, 'x'}, {turnFrameReader::kind::none}},
  };
  for (auto& c : cases) {
    // Fed whole and fed byte by byte, the frames are the same.
    for (bool bytewise : {false, true}) {
      turnFrameReader r;
      std::vector<turnFrameReader::kind> got;
      std::vector<uint8_t> f;
      std::string err;
      auto drain = [&] {
        for (;;) {
          auto k = r.next(f, err);
          if (k == turnFrameReader::kind::none) return;
          got.push_back(k);
          if (k == turnFrameReader::kind::error) return;
        }
      };
      if (bytewise) {
        for (uint8_t b : c.bytes) {
          r.feed(&b, 1);
          if (!got.empty() && got.back() == turnFrameReader::kind::error) break;
          drain();
        }
      } else {
        r.feed(c.bytes.data(), c.bytes.size());
        drain();
      }
      if (got.empty() || got.back() != turnFrameReader::kind::error) got.push_back(turnFrameReader::kind::none);
      EXPECT_EQ(got, c.want) << c.name << (bytewise ? " (byte by byte)" : "");
    }
  }
}

TEST(TurnRelay, RealRelaySocketsLeaveThePortSet) {
  trackingRelayGenerator gen(in_addr{htonl(INADDR_LOOPBACK)});
  std::vector<std::unique_ptr<relaySocket>> socks;
  std::string err;
  for (int i = 0; i < 50; i++) {
    socks.push_back(gen.AllocatePacketConn(err));
    ASSERT_TRUE(socks.back()) << err;
    EXPECT_TRUE(turnRelayPortInUse(socks.back()->port()));
  }
  EXPECT_EQ(turnRelayPortCount(), 50u);
  int port = socks[0]->port();
  socks.clear();
  EXPECT_FALSE(turnRelayPortInUse(port));
  EXPECT_EQ(turnRelayPortCount(), 0u);
}

TEST(TurnRelay, RelayAddress) {
  struct {
    const char* name;
    std::vector<ifaceAddr> list;
    const char* want;
  } cases[] = {
      {"overlay first", {{true, false, "100.101.1.2"}, {true, false, "192.168.1.20"}}, "192.168.1.20"},
      {"overlay last", {{true, false, "192.168.1.20"}, {true, false, "100.101.1.2"}}, "192.168.1.20"},
      {"only the overlay", {{true, false, "100.101.1.2"}}, "100.101.1.2"},
      {"none", {}, "127.0.0.1"},
      {"down, loopback, link-local and IPv6 skipped",
       {{false, false, "10.0.0.1"},
        {true, true, "127.0.0.1"},
        {true, false, "169.254.1.1"},
        {true, false, "fe80::1"},
        {true, false, "::ffff:10.9.8.7"}},
       "10.9.8.7"},
      {"edges of the overlay range", {{true, false, "100.128.0.1"}, {true, false, "100.64.0.1"}}, "100.128.0.1"},
  };
  for (auto& c : cases) {
    char buf[INET_ADDRSTRLEN];
    in_addr a = pickRelayIPv4(c.list);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want) << c.name;
  }
}
