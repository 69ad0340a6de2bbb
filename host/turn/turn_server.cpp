#include "turn/turn_server.h"

#include <arpa/inet.h>
#include <stun/stunagent.h>
#include <stun/stunmessage.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "app/log.h"

namespace norvale {

namespace {

constexpr uint32_t magicCookie = 0x2112A442;
constexpr uint16_t methodAllocate = STUN_ALLOCATE;
constexpr uint16_t methodRefresh = STUN_REFRESH;
constexpr uint16_t methodSend = STUN_IND_SEND;
constexpr uint16_t methodData = STUN_IND_DATA;
constexpr uint16_t methodCreatePermission = STUN_CREATEPERMISSION;
constexpr uint16_t methodChannelBind = STUN_CHANNELBIND;
constexpr uint8_t transportUDP = 17;
constexpr uint16_t attrRequestedAddressFamily = 0x0017;  // RFC 6156
constexpr uint8_t familyIPv4 = 0x01;

// The comprehension-required attributes this server understands; any other one in a
// request is answered with 420 (Unknown Attribute).
const uint16_t knownAttributes[] = {STUN_ATTRIBUTE_USERNAME,
                                    STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                    STUN_ATTRIBUTE_ERROR_CODE,
                                    STUN_ATTRIBUTE_CHANNEL_NUMBER,
                                    STUN_ATTRIBUTE_LIFETIME,
                                    STUN_ATTRIBUTE_XOR_PEER_ADDRESS,
                                    STUN_ATTRIBUTE_DATA,
                                    STUN_ATTRIBUTE_REALM,
                                    STUN_ATTRIBUTE_NONCE,
                                    STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS,
                                    STUN_ATTRIBUTE_REQUESTED_TRANSPORT,
                                    STUN_ATTRIBUTE_DONT_FRAGMENT,
                                    STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                    attrRequestedAddressFamily,
                                    STUN_ATTRIBUTE_EVEN_PORT,
                                    0};

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string newNonce() {
  static thread_local std::random_device rd;
  std::string n;
  for (int i = 0; i < 4; i++) n += sfmt("%08x", static_cast<unsigned>(rd()));
  return n;
}

bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Every XOR-PEER-ADDRESS of a message already checked by stun_agent_validate (attribute
// lengths inside the message). False when one is not a well-formed IPv4 address; `v6`
// tells whether an IPv6 one was among them.
bool peerAddresses(const uint8_t* msg, size_t n, std::vector<sockaddr_in>& out, bool& v6) {
  v6 = false;
  size_t off = 20;
  while (off + 4 <= n) {
    uint16_t type = get16(msg + off), len = get16(msg + off + 2);
    const uint8_t* v = msg + off + 4;
    if (off + 4 + len > n) return false;
    if (type == STUN_ATTRIBUTE_XOR_PEER_ADDRESS) {
      if (len >= 4 && v[1] == 0x02) {
        v6 = true;
        return false;
      }
      if (len != 8 || v[1] != 0x01) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(get16(v + 2) ^ (magicCookie >> 16)));
      a.sin_addr.s_addr = htonl(get32(v + 4) ^ magicCookie);
      out.push_back(a);
    }
    off += 4 + ((len + 3u) & ~3u);
  }
  return true;
}

bool integrityKey(StunAgent*, StunMessage*, uint8_t* username, uint16_t len, uint8_t** key, size_t* keyLen,
                  void* data) {
  auto* cfg = static_cast<turnServerConfig*>(data);
  if (std::string(reinterpret_cast<char*>(username), len) != cfg->user) return false;
  *key = cfg->key.data();
  *keyLen = cfg->key.size();
  return true;
}

}  // namespace

// ---- frame reader -------------------------------------------------------------------

void turnFrameReader::feed(const uint8_t* data, size_t n) {
  if (off_ > 0 && off_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), data, data + n);
}

turnFrameReader::kind turnFrameReader::next(std::vector<uint8_t>& frame, std::string& err) {
  size_t have = buf_.size() - off_;
  if (have < 4) return kind::none;
  const uint8_t* p = buf_.data() + off_;
  uint16_t len = get16(p + 2);
  size_t total, keep;
  kind k;
  if ((p[0] & 0xC0) == 0x00) {
    if (len % 4 != 0) {
      err = "STUN message length is not a multiple of 4";
      return kind::error;
    }
    if (have >= 8 && get32(p + 4) != magicCookie) {
      err = "STUN message without the magic cookie";
      return kind::error;
    }
    total = keep = 20 + static_cast<size_t>(len);
    k = kind::stun;
  } else if ((p[0] & 0xC0) == 0x40) {
    keep = 4 + static_cast<size_t>(len);
    total = (keep + 3) & ~static_cast<size_t>(3);
    k = kind::channelData;
  } else {
    err = "not a STUN or ChannelData message";
    return kind::error;
  }
  if (have < total) return kind::none;
  frame.assign(p, p + keep);
  off_ += total;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return k;
}

// ---- server ---------------------------------------------------------------------------

struct turnServer::impl {
  StunAgent agent;    // no FINGERPRINT
  StunAgent fpAgent;  // checks and adds FINGERPRINT
};

turnServer::turnServer(turnServerConfig cfg, relayAllocatorFn allocate, std::shared_ptr<turnLogger> log)
    : cfg_(std::move(cfg)), allocate_(std::move(allocate)), log_(std::move(log)), impl_(std::make_unique<impl>()) {
  // The long-term key is used as the HMAC key as it is (libnice's long-term mode would
  // derive it from a clear-text password, which the server does not keep).
  stun_agent_init(&impl_->agent, knownAttributes, STUN_COMPATIBILITY_RFC5389, static_cast<StunAgentUsageFlags>(0));
  stun_agent_init(&impl_->fpAgent, knownAttributes, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
}

turnServer::~turnServer() = default;

turnSession turnServer::open(const sockaddr_in& client) const {
  turnSession s;
  s.client = client;
  return s;
}

void turnServer::release(turnSession& s) {
  if (!s.alloc) return;
  s.alloc.reset();
  unreserveAllocation(s.client);
}

void turnServer::close(turnSession& s) { release(s); }

void turnServer::expire(turnSession& s, turnClock::time_point now) {
  if (!s.alloc) return;
  if (now >= s.alloc->expires) {
    release(s);
    return;
  }
  std::erase_if(s.alloc->permissions, [&](const auto& p) { return now >= p.second; });
  std::erase_if(s.alloc->channels, [&](const auto& c) { return now >= c.second.expires; });
}

turnClock::time_point turnServer::nextExpiry(const turnSession& s) {
  if (!s.alloc) return turnClock::time_point::max();
  auto t = s.alloc->expires;
  for (auto& [ip, e] : s.alloc->permissions) t = std::min(t, e);
  for (auto& [ch, c] : s.alloc->channels) t = std::min(t, c.expires);
  return t;
}

bool turnServer::handleFrame(turnSession& s, turnFrameReader::kind k, const std::vector<uint8_t>& frame,
                             turnClock::time_point now, std::string& out) {
  expire(s, now);
  if (k == turnFrameReader::kind::stun) return handleStun(s, frame, now, out);
  if (k == turnFrameReader::kind::channelData) {
    handleChannelData(s, frame, now);
    return true;
  }
  return false;
}

void turnServer::handleChannelData(turnSession& s, const std::vector<uint8_t>& frame, turnClock::time_point) {
  if (!s.alloc || frame.size() < 4) return;
  auto it = s.alloc->channels.find(get16(frame.data()));
  if (it == s.alloc->channels.end()) return;
  s.alloc->sock->sendTo(it->second.peer, frame.data() + 4, frame.size() - 4);
}

void turnServer::fromPeer(turnSession& s, const sockaddr_in& peer, const uint8_t* data, size_t n,
                          turnClock::time_point now, std::string& out) {
  expire(s, now);
  if (!s.alloc || n > 65000) return;
  auto perm = s.alloc->permissions.find(peer.sin_addr.s_addr);
  if (perm == s.alloc->permissions.end()) return;
  for (auto& [ch, c] : s.alloc->channels) {
    if (!samePeer(c.peer, peer)) continue;
    uint8_t head[4] = {static_cast<uint8_t>(ch >> 8), static_cast<uint8_t>(ch), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)};
    out.append(reinterpret_cast<const char*>(head), 4);
    out.append(reinterpret_cast<const char*>(data), n);
    out.append((4 - n % 4) % 4, '\0');
    return;
  }
  std::vector<uint8_t> buf(n + 64);
  StunMessage msg;
  if (!stun_agent_init_indication(&impl_->agent, &msg, buf.data(), buf.size(), static_cast<StunMethod>(methodData)))
    return;
  sockaddr_storage ss{};
  memcpy(&ss, &peer, sizeof peer);
  if (stun_message_append_xor_addr(&msg, STUN_ATTRIBUTE_XOR_PEER_ADDRESS, &ss, sizeof peer) !=
          STUN_MESSAGE_RETURN_SUCCESS ||
      stun_message_append_bytes(&msg, STUN_ATTRIBUTE_DATA, data, n) != STUN_MESSAGE_RETURN_SUCCESS)
    return;
  size_t len = stun_agent_finish_message(&impl_->agent, &msg, nullptr, 0);
  out.append(reinterpret_cast<const char*>(buf.data()), len);
}

bool stunSignedLayout(const uint8_t* msg, size_t n, size_t& end) {
  end = n;
  for (size_t off = 20; off + 4 <= n;) {
    uint16_t type = get16(msg + off), len = get16(msg + off + 2);
    if (off + 4 + len > n) return true;  // malformed: the STUN library refuses it
    if (type == STUN_ATTRIBUTE_MESSAGE_INTEGRITY) {
      if (len != 20) return false;
      end = off + 24;
      if (end == n) return true;
      return end + 8 == n && get16(msg + end) == STUN_ATTRIBUTE_FINGERPRINT && get16(msg + end + 2) == 4;
    }
    off += 4 + ((len + 3u) & ~3u);
  }
  return true;
}

// One STUN message and its reply in the making.
struct turnServer::exchange {
  turnSession& s;
  const std::vector<uint8_t>& data;
  size_t signedEnd;  // the attributes read end here
  turnClock::time_point now;
  std::string& out;
  const turnServerConfig& cfg;
  StunAgent* agent;
  StunAgent* replyAgent;
  StunMessage req{};
  StunMessage resp{};
  uint8_t buf[1024];
  bool authenticated = false;

  void finish(bool withKey) {
    size_t n =
        stun_agent_finish_message(replyAgent, &resp, withKey ? cfg.key.data() : nullptr, withKey ? cfg.key.size() : 0);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  void fail(StunError code) {
    if (stun_agent_init_error(agent, &resp, buf, sizeof buf, &req, code)) finish(authenticated);
  }
  // 401 or 438 with the realm and a live nonce.
  void challenge(StunError code) {
    if (s.nonce.empty() || now - s.nonceIssued >= cfg.nonceLifetime) {
      s.nonce = newNonce();
      s.nonceIssued = now;
    }
    if (!stun_agent_init_error(agent, &resp, buf, sizeof buf, &req, code)) return;
    stun_message_append_string(&resp, STUN_ATTRIBUTE_REALM, cfg.realm.c_str());
    stun_message_append_string(&resp, STUN_ATTRIBUTE_NONCE, s.nonce.c_str());
    finish(false);
  }
  bool succeed(const std::function<void()>& attrs) {
    if (!stun_agent_init_response(agent, &resp, buf, sizeof buf, &req)) return false;
    if (attrs) attrs();
    finish(true);
    return true;
  }
  std::chrono::seconds lifetime() {
    uint32_t v = 0;
    if (stun_message_find32(&req, STUN_ATTRIBUTE_LIFETIME, &v) != STUN_MESSAGE_RETURN_SUCCESS)
      return turnDefaultLifetime;
    auto d = std::chrono::seconds(v);
    if (d == std::chrono::seconds(0)) return d;
    return std::clamp(d, turnDefaultLifetime, turnMaxLifetime);
  }
  sockaddr_storage clientAddr() const {
    sockaddr_storage c{};
    memcpy(&c, &s.client, sizeof s.client);
    return c;
  }
};

bool turnServer::handleStun(turnSession& s, const std::vector<uint8_t>& data, turnClock::time_point now,
                            std::string& out) {
  exchange x{s, data, data.size(), now, out, cfg_, &impl_->agent, &impl_->agent, {}, {}, {}, false};
  if (!authenticate(x)) return true;
  uint16_t method = static_cast<uint16_t>(stun_message_get_method(&x.req));
  StunClass cls = stun_message_get_class(&x.req);
  if (cls == STUN_INDICATION) {
    if (method == methodSend) onSend(x);
    return true;
  }
  if (cls != STUN_REQUEST) return true;
  switch (method) {
    case methodAllocate:
      onAllocate(x);
      break;
    case methodRefresh:
      onRefresh(x);
      break;
    case methodCreatePermission:
      onCreatePermission(x);
      break;
    case methodChannelBind:
      onChannelBind(x);
      break;
    default:
      x.fail(STUN_ERROR_BAD_REQUEST);
  }
  return true;
}

bool turnServer::validate(exchange& x) {
  const std::vector<uint8_t>& data = x.data;
  // The header is complete (the frame reader saw it); what a reply needs of it is there
  // even when validation stops early.
  auto header = [&] {
    x.req.buffer = const_cast<uint8_t*>(data.data());
    x.req.buffer_len = data.size();
    x.req.agent = x.agent;
  };
  header();
  bool isRequest = stun_message_get_class(&x.req) == STUN_REQUEST;
  if (!stunSignedLayout(data.data(), data.size(), x.signedEnd)) {
    if (isRequest) x.fail(STUN_ERROR_BAD_REQUEST);
    return false;
  }
  StunValidationStatus st = stun_agent_validate(x.agent, &x.req, data.data(), data.size(), integrityKey, &cfg_);
  header();
  if (st == STUN_VALIDATION_SUCCESS && stun_message_has_attribute(&x.req, STUN_ATTRIBUTE_FINGERPRINT)) {
    x.replyAgent = &impl_->fpAgent;
    StunMessage again{};
    st = stun_agent_validate(&impl_->fpAgent, &again, data.data(), data.size(), integrityKey, &cfg_);
  }
  switch (st) {
    case STUN_VALIDATION_SUCCESS:
      break;
    case STUN_VALIDATION_UNAUTHORIZED:
    case STUN_VALIDATION_UNAUTHORIZED_BAD_REQUEST:
      x.s.greeted = true;
      if (isRequest) x.challenge(STUN_ERROR_UNAUTHORIZED);
      return false;
    case STUN_VALIDATION_UNKNOWN_REQUEST_ATTRIBUTE: {
      x.s.greeted = true;
      size_t n = stun_agent_build_unknown_attributes_error(x.agent, &x.resp, x.buf, sizeof x.buf, &x.req);
      x.out.append(reinterpret_cast<const char*>(x.buf), n);
      return false;
    }
    case STUN_VALIDATION_UNKNOWN_ATTRIBUTE:  // an indication or a response: dropped
      x.s.greeted = true;
      return false;
    default:
      if (isRequest) x.fail(STUN_ERROR_BAD_REQUEST);
      return false;
  }
  x.s.greeted = true;
  return true;
}

bool turnServer::authenticate(exchange& x) {
  if (!validate(x)) return false;
  StunClass cls = stun_message_get_class(&x.req);
  uint16_t method = static_cast<uint16_t>(stun_message_get_method(&x.req));
  if (cls != STUN_REQUEST) return true;
  if (method == STUN_BINDING) {
    if (stun_agent_init_response(x.agent, &x.resp, x.buf, sizeof x.buf, &x.req)) {
      sockaddr_storage client = x.clientAddr();
      stun_message_append_xor_addr(&x.resp, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &client, sizeof x.s.client);
      x.finish(false);
    }
    return false;
  }
  // Every TURN request is authenticated with the long-term credential: integrity (checked
  // by the validation above against the key of the one user), realm and a live nonce.
  if (!stun_message_has_attribute(&x.req, STUN_ATTRIBUTE_MESSAGE_INTEGRITY) ||
      !stun_message_has_attribute(&x.req, STUN_ATTRIBUTE_USERNAME) ||
      !stun_message_has_attribute(&x.req, STUN_ATTRIBUTE_REALM) ||
      !stun_message_has_attribute(&x.req, STUN_ATTRIBUTE_NONCE)) {
    x.challenge(STUN_ERROR_UNAUTHORIZED);
    return false;
  }
  uint16_t nlen = 0;
  const char* nonce = static_cast<const char*>(stun_message_find(&x.req, STUN_ATTRIBUTE_NONCE, &nlen));
  if (x.s.nonce.empty() || !nonce || std::string(nonce, nlen) != x.s.nonce ||
      x.now - x.s.nonceIssued >= cfg_.nonceLifetime) {
    x.challenge(STUN_ERROR_STALE_NONCE);
    return false;
  }
  x.authenticated = true;
  return true;
}

void turnServer::onSend(exchange& x) {
  if (!x.s.alloc) return;
  std::vector<sockaddr_in> peers;
  bool v6 = false;
  uint16_t dlen = 0;
  const void* payload = stun_message_find(&x.req, STUN_ATTRIBUTE_DATA, &dlen);
  if (!peerAddresses(x.data.data(), x.signedEnd, peers, v6) || peers.size() != 1 || !payload) return;
  if (x.s.alloc->permissions.count(peers[0].sin_addr.s_addr))
    x.s.alloc->sock->sendTo(peers[0], static_cast<const uint8_t*>(payload), dlen);
}

int turnServer::allocationsFrom(const in_addr& client) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = perAddress_.find(client.s_addr);
  return it == perAddress_.end() ? 0 : it->second;
}

bool turnServer::reserveAllocation(const sockaddr_in& client) {
  int total = 0, mine = 0;
  bool ok;
  {
    std::lock_guard<std::mutex> lk(mu_);
    total = allocations_.load();
    auto it = perAddress_.find(client.sin_addr.s_addr);
    mine = it == perAddress_.end() ? 0 : it->second;
    ok = total < cfg_.maxAllocations && mine < cfg_.maxAllocationsPerAddress;
    if (ok) {
      perAddress_[client.sin_addr.s_addr]++;
      allocations_.fetch_add(1);
    }
  }
  if (ok) return true;
  if (total >= cfg_.maxAllocations)
    log_->warnf("allocation for %s refused: %d allocations in use", addrText(client).c_str(), total);
  else
    log_->warnf("allocation for %s refused: %d allocations from this address", addrText(client).c_str(), mine);
  return false;
}

void turnServer::unreserveAllocation(const sockaddr_in& client) {
  std::lock_guard<std::mutex> lk(mu_);
  allocations_.fetch_sub(1);
  auto it = perAddress_.find(client.sin_addr.s_addr);
  if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

void turnServer::onAllocate(exchange& x) {
  turnSession& s = x.s;
  if (s.alloc) return x.fail(STUN_ERROR_ALLOCATION_MISMATCH);
  uint32_t transport = 0;
  if (stun_message_find32(&x.req, STUN_ATTRIBUTE_REQUESTED_TRANSPORT, &transport) != STUN_MESSAGE_RETURN_SUCCESS)
    return x.fail(STUN_ERROR_BAD_REQUEST);
  if ((transport >> 24) != transportUDP) return x.fail(STUN_ERROR_UNSUPPORTED_TRANSPORT);
  uint32_t family = 0;
  if (stun_message_find32(&x.req, static_cast<StunAttribute>(attrRequestedAddressFamily), &family) ==
          STUN_MESSAGE_RETURN_SUCCESS &&
      (family >> 24) != familyIPv4)
    return x.fail(STUN_ERROR_UNSUPPORTED_FAMILY);
  if (!reserveAllocation(s.client)) return x.fail(STUN_ERROR_ALLOCATION_QUOTA_REACHED);
  // EVEN-PORT: a relay port that is even (no port is reserved for a later allocation).
  uint16_t evenLen = 0;
  const void* even = stun_message_find(&x.req, STUN_ATTRIBUTE_EVEN_PORT, &evenLen);
  std::string err;
  std::unique_ptr<relaySocket> sock;
  for (int tries = 0; allocate_ && tries < 16; tries++) {
    sock = allocate_(err);
    if (!sock || !even || sock->port() % 2 == 0) break;
    sock.reset();
    err = "no even port free";
  }
  if (!sock) {
    unreserveAllocation(s.client);
    log_->errorf("relay socket for %s: %s", addrText(s.client).c_str(), err.c_str());
    return x.fail(STUN_ERROR_INSUFFICIENT_CAPACITY);
  }
  auto lifetime = x.lifetime();
  if (lifetime == std::chrono::seconds(0)) lifetime = turnDefaultLifetime;
  s.alloc = std::make_unique<turnAllocation>();
  s.alloc->sock = std::move(sock);
  s.alloc->expires = x.now + lifetime;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr = cfg_.relayIP;
  relay.sin_port = htons(static_cast<uint16_t>(s.alloc->sock->port()));
  sockaddr_storage rs{}, client = x.clientAddr();
  memcpy(&rs, &relay, sizeof relay);
  x.succeed([&] {
    stun_message_append_xor_addr(&x.resp, STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS, &rs, sizeof relay);
    stun_message_append32(&x.resp, STUN_ATTRIBUTE_LIFETIME, static_cast<uint32_t>(lifetime.count()));
    stun_message_append_xor_addr(&x.resp, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &client, sizeof s.client);
  });
}

void turnServer::onRefresh(exchange& x) {
  if (!x.s.alloc) return x.fail(STUN_ERROR_ALLOCATION_MISMATCH);
  auto lifetime = x.lifetime();
  if (lifetime == std::chrono::seconds(0))
    release(x.s);
  else
    x.s.alloc->expires = x.now + lifetime;
  x.succeed([&] { stun_message_append32(&x.resp, STUN_ATTRIBUTE_LIFETIME, static_cast<uint32_t>(lifetime.count())); });
}

bool turnServer::requestPeers(exchange& x, std::vector<sockaddr_in>& peers) {
  if (!x.s.alloc) return x.fail(STUN_ERROR_ALLOCATION_MISMATCH), false;
  bool v6 = false;
  if (!peerAddresses(x.data.data(), x.signedEnd, peers, v6))
    return x.fail(v6 ? STUN_ERROR_UNSUPPORTED_FAMILY : STUN_ERROR_BAD_REQUEST), false;
  if (peers.empty()) return x.fail(STUN_ERROR_BAD_REQUEST), false;
  for (auto& p : peers) {
    if (cfg_.isOwnAddress && cfg_.isOwnAddress(p.sin_addr)) continue;
    log_->warnf("peer %s refused for %s: not an address of this host", addrText(p).c_str(),
                addrText(x.s.client).c_str());
    return x.fail(STUN_ERROR_FORBIDDEN), false;
  }
  return true;
}

void turnServer::onCreatePermission(exchange& x) {
  std::vector<sockaddr_in> peers;
  if (!requestPeers(x, peers)) return;
  for (auto& p : peers) x.s.alloc->permissions[p.sin_addr.s_addr] = x.now + turnPermissionLifetime;
  x.succeed(nullptr);
}

// One peer, a channel number in 0x4000–0x7FFE, and neither already bound to something else.
void turnServer::onChannelBind(exchange& x) {
  std::vector<sockaddr_in> peers;
  if (!requestPeers(x, peers)) return;
  uint32_t chv = 0;
  if (peers.size() != 1 ||
      stun_message_find32(&x.req, STUN_ATTRIBUTE_CHANNEL_NUMBER, &chv) != STUN_MESSAGE_RETURN_SUCCESS)
    return x.fail(STUN_ERROR_BAD_REQUEST);
  uint16_t ch = static_cast<uint16_t>(chv >> 16);
  if (ch < 0x4000 || ch > 0x7FFE) return x.fail(STUN_ERROR_BAD_REQUEST);
  const sockaddr_in& peer = peers[0];
  for (auto& [other, c] : x.s.alloc->channels)
    if ((other == ch) != samePeer(c.peer, peer)) return x.fail(STUN_ERROR_BAD_REQUEST);
  x.s.alloc->channels[ch] = turnAllocation::channel{peer, x.now + turnChannelLifetime};
  x.s.alloc->permissions[peer.sin_addr.s_addr] = x.now + turnPermissionLifetime;
  x.succeed(nullptr);
}

}  // namespace norvale
