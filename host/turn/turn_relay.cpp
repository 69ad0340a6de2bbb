#include "turn/turn_relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "app/log.h"

namespace norvale {

namespace {

std::mutex portsMu;
std::set<int>& relayPorts() {
  static std::set<int> ports;
  return ports;
}

std::string ipText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool inOverlayRange(const in_addr& a) {
  uint32_t h = ntohl(a.s_addr);
  return (h >> 24) == 100 && ((h >> 16) & 0xFF) >= 64 && ((h >> 16) & 0xFF) < 128;
}

std::vector<ifaceAddr> interfaceList(bool& ok) {
  std::vector<ifaceAddr> out;
  ifaddrs* list = nullptr;
  ok = getifaddrs(&list) == 0;
  if (!ok) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = "";
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.push_back({(i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0, buf});
  }
  freeifaddrs(list);
  return out;
}

// The IPv4 form of an address text: a.b.c.d or ::ffff:a.b.c.d.
bool ipv4Of(const std::string& text, in_addr& out) {
  if (inet_pton(AF_INET, text.c_str(), &out) == 1) return true;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  memcpy(&out, a6.s6_addr + 12, 4);
  return true;
}

}  // namespace

std::array<uint8_t, 16> turnLongTermKey(const std::string& user, const std::string& realm,
                                        const std::string& password) {
  std::string in = user + ":" + realm + ":" + password;
  std::array<uint8_t, 16> key{};
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), key.data(), &n, EVP_md5(), nullptr);
  return key;
}

// ---- relay ports ----------------------------------------------------------------------

bool turnRelayPortInUse(int port) {
  std::lock_guard<std::mutex> lk(portsMu);
  return relayPorts().count(port) > 0;
}

size_t turnRelayPortCount() {
  std::lock_guard<std::mutex> lk(portsMu);
  return relayPorts().size();
}

trackedRelayConn::trackedRelayConn(int fd, int port) : fd_(fd), port_(port) {
  std::lock_guard<std::mutex> lk(portsMu);
  relayPorts().insert(port);
}

trackedRelayConn::~trackedRelayConn() { close(); }

void trackedRelayConn::close() {
  std::call_once(once_, [&] {
    {
      std::lock_guard<std::mutex> lk(portsMu);
      relayPorts().erase(port_);
    }
    ::close(fd_);
  });
}

void trackedRelayConn::sendTo(const sockaddr_in& peer, const uint8_t* data, size_t n) {
  // A full socket buffer or an unreachable peer loses the datagram, as UDP does.
  (void)::sendto(fd_, data, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

std::unique_ptr<relaySocket> trackingRelayGenerator::AllocatePacketConn(std::string& err) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::string("socket: ") + strerror(errno);
    return nullptr;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = std::string("bind udp4 0.0.0.0:0: ") + strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<trackedRelayConn>(fd, ntohs(a.sin_port));
}

// ---- addresses --------------------------------------------------------------------------

in_addr pickRelayIPv4(const std::vector<ifaceAddr>& list) {
  in_addr overlay{};
  bool haveOverlay = false;
  for (const auto& i : list) {
    if (!i.up || i.loopback) continue;
    in_addr a{};
    if (!ipv4Of(i.addr, a)) continue;
    uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127 || (h >> 16) == 0xA9FE) continue;  // loopback, link-local
    if (!inOverlayRange(a)) return a;
    if (!haveOverlay) overlay = a, haveOverlay = true;
  }
  if (haveOverlay) return overlay;
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  return lo;
}

in_addr primaryRelayIPv4() {
  bool ok = false;
  auto list = interfaceList(ok);
  if (!ok) {
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    return lo;
  }
  return pickRelayIPv4(list);
}

std::vector<in_addr> hostIPv4Addresses() {
  bool ok = false;
  std::vector<in_addr> out;
  for (const auto& i : interfaceList(ok)) {
    in_addr a{};
    if (i.up && !i.loopback && inet_pton(AF_INET, i.addr.c_str(), &a) == 1) out.push_back(a);
  }
  return out;
}

bool isHostIPv4Address(const in_addr& a) {
  for (const auto& h : hostIPv4Addresses())
    if (h.s_addr == a.s_addr) return true;
  return false;
}

// ---- the relay ----------------------------------------------------------------------------

std::shared_ptr<turnConn> turnTCPListener::Accept(sockaddr_in& peer) {
  socklen_t len = sizeof peer;
  int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string remote = ipText(peer.sin_addr) + ":" + std::to_string(ntohs(peer.sin_port));
  auto logf = logFor(peer);
  logf("norvale-turn: tcp client " + remote + " connected");
  return std::make_shared<turnConn>(c, remote, logf, turnConn::unixNanos, [](const std::string& l) { logLine(l); });
}

struct turnRelay::conn {
  std::shared_ptr<turnConn> tc;
  turnSession session;
  std::thread task;
  std::atomic<bool> finished{false};
};

std::unique_ptr<turnRelay> startTURNRelay(int port, const std::string& token, const turnRelaySettings& s) {
  if (port <= 0) {
    logLine("norvale-turn: disabled (--turn-port 0)");
    return nullptr;
  }
  auto listenFailed = [&](const std::string& what) {
    logLine(sfmt("norvale-turn: listen tcp4 :%d failed: ", port) + what +
            " — TURN relay disabled, subnet clients will fall back to (unreliable) UDP");
    return nullptr;
  };
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenFailed(std::string("socket: ") + strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    std::string e = std::string("bind: ") + strerror(errno);
    ::close(fd);
    return listenFailed(e);
  }

  const std::string& password = token.empty() ? s.fallbackPassword : token;
  turnServerConfig cfg;
  cfg.realm = turnRealm;
  cfg.user = turnUser;
  cfg.key = turnLongTermKey(turnUser, turnRealm, password);
  cfg.relayIP = primaryRelayIPv4();
  cfg.isOwnAddress = isHostIPv4Address;
  cfg.maxAllocations = s.maxAllocations;
  cfg.maxAllocationsPerAddress = s.maxAllocationsPerAddress;

  std::unique_ptr<turnRelay> r(new turnRelay());
  r->listener_.fd = fd;
  r->connLog_ = std::make_shared<logLimiter>(s.connLogEvery, s.connLogBurst);
  r->listener_.logFor = [lim = r->connLog_](const sockaddr_in& from) -> turnConn::logFn {
    return [lim, key = ipText(from.sin_addr)](const std::string& line) {
      if (std::string more; lim->allow(key, more)) logLine(line + more);
    };
  };
  r->port_ = port;
  r->settings_ = s;
  auto factory = turnLoggerFactory(std::make_shared<logLimiter>(std::chrono::seconds(10)));
  r->log_ = factory.NewLogger("turn");
  auto generator = std::make_shared<trackingRelayGenerator>(cfg.relayIP);
  in_addr relayIP = cfg.relayIP;
  r->server_ = std::make_unique<turnServer>(
      std::move(cfg), [generator](std::string& err) { return generator->AllocatePacketConn(err); }, r->log_);
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  r->staller_ = std::thread([p = r.get()] { p->stallLoop(); });
  logLine(sfmt("norvale-turn: relay on tcp://0.0.0.0:%d (realm=%s user=%s relay-ip=%s auth=%s)", port,
               quoteStr(turnRealm).c_str(), quoteStr(turnUser).c_str(), ipText(relayIP).c_str(),
               token.empty() ? "false" : "true"));
  return r;
}

turnRelay::~turnRelay() { Close(); }

size_t turnRelay::connections() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return !c->finished.load(); });
}

void turnRelay::Close() {
  std::call_once(closeOnce_, [&] {
    closing_.raise();
    ::shutdown(listener_.fd, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (staller_.joinable()) staller_.join();
    std::list<std::shared_ptr<conn>> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(conns_);
    }
    for (auto& c : all) c->tc->closeFromHost();
    for (auto& c : all)
      if (c->task.joinable()) c->task.join();
    if (::close(listener_.fd) != 0) logLine(std::string("norvale-turn: close: ") + strerror(errno));
  });
}

void turnRelay::reap() {
  std::list<std::shared_ptr<conn>> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) c->task.join();
}

void turnRelay::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    reap();
    size_t live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      live = conns_.size();
    }
    if (static_cast<int>(live) >= settings_.maxConnections) {
      // Full: wait for a connection to end before taking the next one.
      if (closing_.waitFor(std::chrono::milliseconds(100))) return;
      continue;
    }
    auto tc = listener_.Accept(peer);
    if (closing_.raised()) return;
    if (!tc) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log_->errorf("accept: %s", strerror(errno));
      // Out of descriptors and the like: try again shortly.
      if (closing_.waitFor(std::chrono::milliseconds(100))) return;
      continue;
    }
    if (!admit(peer, listener_.logFor(peer))) {
      tc->close();
      continue;
    }
    auto c = std::make_shared<conn>();
    c->tc = tc;
    c->session = server_->open(peer);
    {
      std::lock_guard<std::mutex> lk(mu_);
      conns_.push_back(c);
    }
    c->task = std::thread([this, c] { serve(c); });
  }
}

bool turnRelay::admit(const sockaddr_in& peer, const turnConn::logFn& logf) {
  int same = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_)
      if (!c->finished.load() && c->session.client.sin_addr.s_addr == peer.sin_addr.s_addr) same++;
  }
  if (same < settings_.maxConnectionsPerAddress) return true;
  logf(sfmt("norvale-turn: tcp client %s:%d refused: %d connections from this address", ipText(peer.sin_addr).c_str(),
            ntohs(peer.sin_port), same));
  return false;
}

void turnRelay::stallLoop() {
  while (!closing_.waitFor(std::chrono::milliseconds(250))) {
    std::vector<std::shared_ptr<turnConn>> live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& c : conns_)
        if (!c->finished.load()) live.push_back(c->tc);
    }
    int64_t now = turnConn::unixNanos();
    for (auto& tc : live) tc->checkStall(now);
  }
}

void turnRelay::serve(const std::shared_ptr<conn>& c) {
  turnConn& tc = *c->tc;
  turnSession& s = c->session;
  turnFrameReader reader;
  std::vector<uint8_t> buf(65536 + 64), frame;
  std::string out;
  bool open = true;
  auto opened = turnClock::now(), lastFrame = opened;
  // The time this connection is closed unless something arrives: no well-formed STUN
  // message yet, or nothing at all while it holds no allocation.
  auto quietDeadline = [&] {
    if (!s.greeted) return opened + settings_.helloTimeout;
    if (!s.alloc) return lastFrame + settings_.idleTimeout;
    return turnClock::time_point::max();
  };
  while (open) {
    pollfd fds[2] = {{tc.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (s.alloc && s.alloc->sock->fd() >= 0) fds[1].fd = s.alloc->sock->fd();
    auto now = turnClock::now();
    auto next = std::min(turnServer::nextExpiry(s), quietDeadline());
    int timeout = 1000;
    if (next != turnClock::time_point::max())
      timeout = static_cast<int>(
          std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 1000));
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    now = turnClock::now();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = tc.read(buf.data(), buf.size());
      if (r <= 0) break;
      reader.feed(buf.data(), static_cast<size_t>(r));
      for (;;) {
        std::string err;
        auto k = reader.next(frame, err);
        if (k == turnFrameReader::kind::none) break;
        if (k == turnFrameReader::kind::error) {
          log_->warnf("tcp client %s: %s", tc.remote().c_str(), err.c_str());
          open = false;
          break;
        }
        lastFrame = now;
        out.clear();
        if (!server_->handleFrame(s, k, frame, now, out)) open = false;
        if (s.alloc) tc.vouch();
        if (!out.empty() && !tc.write(reinterpret_cast<const uint8_t*>(out.data()), out.size())) open = false;
        if (!open) break;
      }
    }
    if (open && n > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN)) open = relayFromPeers(tc, s, buf, now);
    server_->expire(s, turnClock::now());
    if (closing_.raised()) break;
    if (open && turnClock::now() >= quietDeadline()) {
      log_->infof("tcp client %s closed: %s", tc.remote().c_str(),
                  s.greeted ? "idle without an allocation" : "no STUN message");
      break;
    }
  }
  server_->close(s);
  tc.close();
  c->finished.store(true);
}

bool turnRelay::relayFromPeers(turnConn& tc, turnSession& s, std::vector<uint8_t>& buf, turnClock::time_point now) {
  std::string out;
  // A bounded number of datagrams per round, so the device's own traffic is not starved.
  for (int i = 0; i < 64 && s.alloc; i++) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    ssize_t r =
        recvfrom(s.alloc->sock->fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (r < 0) break;
    out.clear();
    server_->fromPeer(s, peer, buf.data(), static_cast<size_t>(r), now, out);
    if (!out.empty() && !tc.write(reinterpret_cast<const uint8_t*>(out.data()), out.size())) return false;
  }
  return true;
}

}  // namespace norvale
