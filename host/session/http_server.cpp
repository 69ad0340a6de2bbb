#include "session/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/textutil.h"
#include "session/peers.h"

namespace norvale {

namespace {

using sclock = std::chrono::steady_clock;

// Sockets are descriptors here; Winsock's close with closesocket and turn non-blocking
// through ioctlsocket (its socket handles are 32-bit significant, so an int holds them).
#ifdef _WIN32
int closeSocket(int sock) { return closesocket(static_cast<SOCKET>(sock)); }
void setNonBlocking(int sock) {
  u_long on = 1;
  ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &on);
}
#else
int closeSocket(int sock) { return ::close(sock); }
void setNonBlocking(int sock) {
  int fl = fcntl(sock, F_GETFL);
  if (fl >= 0) fcntl(sock, F_SETFL, fl | O_NONBLOCK);
}
#endif

int msUntil(sclock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - sclock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
}

// An address as text; an IPv4 client of a dual-stack socket shows as plain IPv4.
void addressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The socket's own (local) or the peer's (remote) address.
void socketAddress(int sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ip.clear();
  port = 0;
  int r = remote ? getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r == 0) addressText(ss, ip, port);
}

// Whether the socket became ready for `events` within the time.
bool waitOn(int sock, short events, int timeoutMs) {
  pollfd p{};
  p.fd = sock;
  p.events = events;
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The meter of the request that this thread reads now (the error handler names a head
// that went past its budget), and whether this thread is to refuse its connection at once.
thread_local const requestMeter* currentMeter = nullptr;
thread_local bool refuseHere = false;

// A connection's stream: every read of the request shares one deadline, so a client that
// trickles bytes cannot hold its task longer than that, and one that keeps sending is cut
// at it all the same; every byte read goes through the meter.
class deadlineStream : public httplib::Stream {
 public:
  deadlineStream(int sock, sclock::time_point readDeadline, std::chrono::milliseconds writeTimeout, std::string ip,
                 int port, requestMeter& meter)
      : sock_(sock),
        readDeadline_(readDeadline),
        writeTimeout_(writeTimeout),
        ip_(std::move(ip)),
        port_(port),
        meter_(meter) {}

  bool is_readable() const override {
    return sclock::now() < readDeadline_ && (off_ < len_ || waitFor(POLLIN, msUntil(readDeadline_)));
  }
  bool is_writable() const override { return waitFor(POLLOUT, static_cast<int>(writeTimeout_.count())); }

  ssize_t read(char* ptr, size_t size) override {
    if (sclock::now() >= readDeadline_) return -1;
    if (off_ == len_) {
      if (!waitFor(POLLIN, msUntil(readDeadline_))) return -1;
      ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    if (!meter_.take(buf_ + off_, n)) return -1;
    memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool waitFor(short events, int timeoutMs) const { return waitOn(sock_, events, timeoutMs); }

  int sock_;
  sclock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  std::string ip_;
  int port_;
  requestMeter& meter_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// A TLS connection's stream under the same deadlines: the handshake and every read of the
// request share the request deadline, each write waits at most the write timeout.
class tlsStream : public httplib::Stream {
 public:
  tlsStream(int sock, SSL_CTX* ctx, sclock::time_point readDeadline, std::chrono::milliseconds writeTimeout,
            std::string ip, int port, requestMeter& meter)
      : sock_(sock),
        ssl_(SSL_new(ctx)),
        readDeadline_(readDeadline),
        writeTimeout_(writeTimeout),
        ip_(std::move(ip)),
        port_(port),
        meter_(meter) {
    setNonBlocking(sock_);
    if (ssl_) SSL_set_fd(ssl_, sock_);
  }
  ~tlsStream() override {
    if (!ssl_) return;
    if (handshaken_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  tlsStream(const tlsStream&) = delete;
  tlsStream& operator=(const tlsStream&) = delete;

  bool handshake() {
    if (!ssl_) return false;
    for (;;) {
      if (sclock::now() >= readDeadline_) return false;
      int r = SSL_accept(ssl_);
      if (r == 1) return handshaken_ = true;
      if (!waitAfter(r, msUntil(readDeadline_))) return false;
    }
  }

  bool is_readable() const override {
    return sclock::now() < readDeadline_ && (SSL_pending(ssl_) > 0 || waitFor(POLLIN, msUntil(readDeadline_)));
  }
  bool is_writable() const override { return waitFor(POLLOUT, static_cast<int>(writeTimeout_.count())); }

  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      if (sclock::now() >= readDeadline_) return -1;
      int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (r > 0) return meter_.take(ptr, static_cast<size_t>(r)) ? r : -1;
      if (!waitAfter(r, msUntil(readDeadline_))) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (r > 0) return r;
      if (!waitAfter(r, static_cast<int>(writeTimeout_.count()))) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // After a TLS call that returned r: waits for what it needs; false when it failed for good
  // or the wait ran out.
  bool waitAfter(int r, int timeoutMs) const {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return waitFor(POLLIN, timeoutMs);
      case SSL_ERROR_WANT_WRITE:
        return waitFor(POLLOUT, timeoutMs);
      default:
        ERR_clear_error();
        return false;
    }
  }
  bool waitFor(short events, int timeoutMs) const { return waitOn(sock_, events, timeoutMs); }

  int sock_;
  SSL* ssl_;
  bool handshaken_ = false;
  sclock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  std::string ip_;
  int port_;
  requestMeter& meter_;
};

// Runs every connection on a thread of its own, at most `cap` at once; a thread is joined
// by the accepting thread once it has ended, and shutdown joins them all. A connection
// beyond the cap, or one for which no thread can be had, is refused on the accepting
// thread: the server closes it at once.
class taskPerConnection : public httplib::TaskQueue {
 public:
  explicit taskPerConnection(int cap) : cap_(cap) {}
  ~taskPerConnection() override { shutdown(); }

  // Called by the accepting thread only, as is shutdown.
  void enqueue(std::function<void()> fn) override {
    joinEnded();
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (running_ < cap_) {
        id = ++nextID_;
        running_++;
      }
    }
    if (id == 0) return refuse(fn);
    try {
      std::thread t([this, id, fn] {
        fn();
        std::lock_guard<std::mutex> lk(mu_);
        ended_.push_back(id);
        running_--;
        cv_.notify_all();
      });
      std::lock_guard<std::mutex> lk(mu_);
      threads_.emplace(id, std::move(t));
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        running_--;
      }
      refuse(fn);
    }
  }
  void shutdown() override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return running_ == 0; });
    }
    joinEnded();
  }

 private:
  static void refuse(const std::function<void()>& fn) {
    refuseHere = true;
    fn();
    refuseHere = false;
  }
  void joinEnded() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (uint64_t id : ended_) {
        auto it = threads_.find(id);
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      ended_.clear();
    }
    for (auto& t : done) t.join();
  }

  const int cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;  // threads that have ended, still to be joined
};

// How long a connection may still take the client's bytes (and drop them) after its reply.
constexpr std::chrono::milliseconds lingerFor{1000};

// The end of a connection whose client may still be sending: after the reply our side of
// the stream ends, and what still arrives is read and dropped until the client closes, for
// at most lingerFor and never past `until`, so that the client reads the reply rather than
// a reset for bytes the server never read.
void lingerClose(int sock, sclock::time_point until) {
  ::shutdown(sock, SHUT_WR);
  auto end = std::min(until, sclock::now() + lingerFor);
  char buf[4096];
  for (int ms; (ms = msUntil(end)) > 0;) {
    pollfd p{};
    p.fd = sock;
    p.events = POLLIN;
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

// Lets one line of a kind through per window; the next one let through says how many
// were held back meanwhile.
class lineLimiter {
 public:
  // The line to log now, or "" when it is held back.
  std::string pass(const std::string& kind, std::string line) {
    auto now = sclock::now();
    std::lock_guard<std::mutex> lk(mu_);
    auto& k = kinds_[kind];
    if (k.last && now - *k.last < std::chrono::seconds(10)) {
      k.held++;
      return "";
    }
    if (k.held > 0) line += " (" + std::to_string(k.held) + " more held back)";
    k.held = 0;
    k.last = now;
    return line;
  }

 private:
  struct kindState {
    std::optional<sclock::time_point> last;
    int held = 0;
  };
  std::mutex mu_;
  std::map<std::string, kindState> kinds_;  // a few fixed kinds
};

std::string lowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// An address of this machine's loopback (127.0.0.0/8 or ::1).
bool loopbackAddress(const std::string& ip) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Byte equality of two secrets without an early exit that depends on their content.
bool secretsEqual(const std::string& given, const std::string& want) {
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0 && given.size() == want.size();
}

// The token of "Authorization: Bearer <token>", or "".
std::string bearerToken(const httplib::Request& req) {
  std::string v = req.get_header_value("Authorization");
  if (v.size() < 7 || strncasecmp(v.c_str(), "Bearer ", 7) != 0) return "";
  return trimSpace(v.substr(7));
}

// True when the request announces a body (a length other than 0, or a transfer coding).
bool announcesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string n = req.get_header_value("Content-Length");
  return !n.empty() && n.find_first_not_of('0') != std::string::npos;
}

void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(signalErrorBody(message), "application/json");
}

}  // namespace

bool requestMeter::take(const char* p, size_t n) {
  if (failed_) return false;
  for (size_t i = 0; i < n; i++) {
    if (!inHead_) {
      body_ += n - i;
      return !(failed_ = body_ > lim_.maxBodyBytes);
    }
    if (++head_ > lim_.maxHeadBytes) return overHead();
    if (p[i] != '\n') {
      lineLen_++;
      lastCR_ = p[i] == '\r';
      continue;
    }
    // A line of its own end ("\r\n") ends the head, as it does for httplib.
    bool blank = lineLen_ == 1 && lastCR_;
    lineLen_ = 0;
    lastCR_ = false;
    if (blank && lines_ > 0)
      inHead_ = false;
    else if (++lines_ > lim_.maxHeaders + 1)
      return overHead();
  }
  return true;
}

bool hostServed(const std::string& value, const std::string& listenHost) {
  if (value.empty()) return true;
  if (value[0] == '[') {
    size_t end = value.find(']');
    if (end == std::string::npos) return false;
    std::string rest = value.substr(end + 1);
    if (!rest.empty() && (rest[0] != ':' || !allDigits(rest.substr(1)))) return false;
    in6_addr a6;
    return inet_pton(AF_INET6, value.substr(1, end - 1).c_str(), &a6) == 1;
  }
  std::string host = value;
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
    host.resize(colon);
  }
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  host = lowerText(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string own = lowerText(listenHost);
  if (!own.empty() && own.back() == '.') own.pop_back();
  return host == "localhost" || (!own.empty() && host == own);
}

// httplib's server with the connection handling of this host: admission per address and
// in total, a bounded number of connection threads, one request per connection under a
// hard deadline and the meter's budgets, and a cut of idle connections at shutdown.
class gatedServer : public httplib::Server {
 public:
  explicit gatedServer(httpLimits lim) : lim_(lim) {
    // Room above the connection limit for connections that are being refused.
    int cap = lim_.maxConnections + 64;
    new_task_queue = [cap] { return new taskPerConnection(cap); };
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!currentMeter || !currentMeter->headTooLarge()) return HandlerResponse::Unhandled;
      refuse(res, 431, "request header fields too large");
      return HandlerResponse::Handled;
    }));
  }
  ~gatedServer() override {
    if (tls_) SSL_CTX_free(tls_);
  }

  // Serves TLS with this certificate chain and key from now on; the error text or "".
  std::string useTLS(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::string err;
    if (!ctx)
      err = "cannot create a TLS context";
    else if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
      err = "cannot require TLS 1.2";
    else if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
      err = "certificate " + certFile;
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      err = "key " + keyFile;
    if (!err.empty()) {
      char buf[256] = {};
      unsigned long e = ERR_get_error();
      if (e) ERR_error_string_n(e, buf, sizeof buf);
      ERR_clear_error();
      if (ctx) SSL_CTX_free(ctx);
      return buf[0] ? err + ": " + buf : err;
    }
    tls_ = ctx;
    return "";
  }

  // Ends the connections that still wait for their request; replies in flight go on.
  void cutReads() {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto& [sock, addr] : open_) ::shutdown(sock, SHUT_RD);
  }

  // httplib listens with a backlog of 5: a burst of connections would leave a device's
  // connection waiting for SYN retries while the accept loop catches up.
  void widenBacklog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }

  int openCount() const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(open_.size());
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    std::string ip;
    int port = 0;
    socketAddress(sock, true, ip, port);
    bool admitted = false;
    if (!refuseHere) {
      std::lock_guard<std::mutex> lk(mu_);
      admitted =
          !stopping_ && static_cast<int>(open_.size()) < lim_.maxConnections && perAddr_[ip] < lim_.maxPerAddress;
      if (admitted) {
        open_[sock] = ip;
        perAddr_[ip]++;
      } else if (perAddr_[ip] == 0) {
        perAddr_.erase(ip);
      }
    }
    bool ok = false;
    if (admitted) {
      auto deadline = sclock::now() + lim_.requestDeadline;
      requestMeter meter(lim_);
      currentMeter = &meter;
      bool closed = false;
      if (tls_) {
        tlsStream strm(sock, tls_, deadline, lim_.writeTimeout, ip, port, meter);
        ok = strm.handshake() && process_request(strm, true, closed, nullptr);
      } else {
        deadlineStream strm(sock, deadline, lim_.writeTimeout, ip, port, meter);
        ok = process_request(strm, true, closed, nullptr);
      }
      currentMeter = nullptr;
      lingerClose(sock, deadline);
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (admitted) {
      open_.erase(sock);
      if (--perAddr_[ip] == 0) perAddr_.erase(ip);
    }
    ::shutdown(sock, SHUT_RDWR);
    closeSocket(sock);
    return ok;
  }

  const httpLimits lim_;
  SSL_CTX* tls_ = nullptr;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<socket_t, std::string> open_;  // socket → remote address
  std::map<std::string, int> perAddr_;
};

namespace {
std::string remoteOf(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos)
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}
void reply(httplib::Response& res, const httpResponse& r) {
  res.status = r.status;
  res.set_content(r.body, "application/json");
}
}  // namespace

struct signalServer::impl {
  peerGroup& g;
  std::string listen;
  std::string listenHost;
  gatedServer svr;
  // Set before bind, read by the request tasks afterwards.
  std::map<std::string, std::function<std::string()>> routes;
  std::set<std::string> files;
  lineLimiter refusals;
  int boundPort = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
  const size_t maxBodiesInFlight;
  std::atomic<size_t> bodiesInFlight{0};
  impl(peerGroup& g, std::string l, httpLimits lim)
      : g(g), listen(std::move(l)), svr(lim), maxBodiesInFlight(lim.maxBodiesInFlight) {
    std::string port;
    if (!splitHostPort(listen, listenHost, port)) listenHost.clear();
  }

  void logRefusal(const std::string& kind, const std::string& line) {
    if (std::string text = refusals.pass(kind, line); !text.empty()) g.logf(text);
  }

  // Answers every request that must not reach a route, before any of its body is read:
  // a Host name that a host without a token does not serve, a path or method without a
  // route, the extra routes (which take no body). True when `res` holds the answer; false
  // for the offer's POST and a file's GET, which go on to their routes.
  bool gate(const httplib::Request& req, httplib::Response& res) {
    const std::string& token = g.opts.token;
    if (req.get_header_value_count("Host") > 1) {
      refuse(res, 400, "more than one Host header");
      return true;
    }
    if (token.empty() && !hostServed(req.get_header_value("Host"), listenHost)) {
      std::string host = req.get_header_value("Host");
      if (host.size() > 64) host = host.substr(0, 64) + "...";
      logRefusal("host", "request from " + remoteOf(req) + " refused: host name " + quoteStr(host) +
                             " is not served without a token");
      refuse(res, 403, "host name not served without a token: use the host's IP address or localhost, or set a token");
      return true;
    }
    if (req.path == offerPath) {
      if (req.method == "POST") return false;
      httpRequest r;
      r.method = req.method;
      r.remoteAddr = remoteOf(req);
      reply(res, g.handleOffer(r));
      res.set_header("Allow", "POST");
      return true;
    }
    if (auto it = routes.find(req.path); it != routes.end()) {
      extraRoute(req, res, it->second);
      return true;
    }
    if (files.count(req.path)) {
      if (req.method == "GET" || req.method == "HEAD") return false;
      refuse(res, 405, "GET required");
      res.set_header("Allow", "GET, HEAD");
      return true;
    }
    res.status = 404;
    return true;
  }

  void extraRoute(const httplib::Request& req, httplib::Response& res, const std::function<std::string()>& handler) {
    std::string why;
    if (req.method != "POST") {
      refuse(res, 405, "POST required");
      res.set_header("Allow", "POST");
      return;
    }
    const std::string& token = g.opts.token;
    if (req.has_header("Origin")) {
      refuse(res, 403, "requests from web pages are refused here");
      why = "sent by a web page";
    } else if (!token.empty() && !secretsEqual(bearerToken(req), token)) {
      refuse(res, 403, "invalid token");
      why = "invalid token";
    } else if (token.empty() && !loopbackAddress(req.remote_addr)) {
      refuse(res, 403, "without a token only this machine's loopback may ask for this");
      why = "not from loopback, and no token is set";
    } else if (announcesBody(req)) {
      refuse(res, 413, "no request body is taken here");
      why = "it carries a body";
    }
    if (!why.empty()) {
      logRefusal(req.path, req.path + " from " + remoteOf(req) + " refused: " + why);
      return;
    }
    res.set_content(handler(), "text/plain; charset=utf-8");
  }
};

signalServer::signalServer(peerGroup& g, std::string listen, httpLimits limits)
    : d_(std::make_unique<impl>(g, std::move(listen), limits)) {
  // Offer bodies of up to 1 MiB, each read on a thread of its own: under glibc's sliding
  // threshold, once one such buffer has been freed the later ones come from the threads'
  // arenas and stay resident there (about 50 MB after 10 s of offers of endless length).
  // A fixed threshold maps every block of 128 KiB or more by itself and returns it when
  // it is freed. The setting is the process's; the host's other large blocks (access
  // units, IPC frames) only gain from it.
#ifndef _WIN32
  static std::once_flag fixedThreshold;
  std::call_once(fixedThreshold, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
#endif
  auto& svr = d_->svr;
  // Address reuse only: with port sharing a second host on the same port would bind
  // silently and take half of the offers. A dual-stack socket also takes IPv4 clients.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1, no = 0;
#ifdef _WIN32
    // Windows' SO_REUSEADDR is port sharing: exclusive use makes a second host's bind fail.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
  });
  impl* d = d_.get();
  svr.set_pre_routing_handler([d](const httplib::Request& req, httplib::Response& res) {
    return d->gate(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" before it sends its body gets the gate's answer
  // instead when the request goes no further.
  svr.set_expect_100_continue_handler(
      [d](const httplib::Request& req, httplib::Response& res) { return d->gate(req, res) ? res.status : 100; });
  svr.Post(offerPath, [d](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    httpRequest r;
    r.method = "POST";
    r.remoteAddr = remoteOf(req);
    bool capped = false, busy = false;
    size_t held = 0;
    bool ok = reader([&](const char* data, size_t len) {
      size_t take = std::min(len, maxOfferBytes - r.body.size());
      if (d->bodiesInFlight.fetch_add(take) + take > d->maxBodiesInFlight) {
        d->bodiesInFlight -= take;
        busy = true;
        return false;
      }
      held += take;
      r.body.append(data, take);
      if (len > take) {
        // Bytes past the limit are not read.
        capped = true;
        return false;
      }
      return true;
    });
    if (busy) {
      d->bodiesInFlight -= held;
      d->logRefusal("busy", "offer from " + r.remoteAddr + " refused: too many offer bodies arriving at once");
      reply(res, httpResponse{503, signalErrorBody(errOffersBusy)});
      res.set_header("Connection", "close");
      return;
    }
    r.readFailed = !ok && !capped;
    httpResponse answer = d->g.handleOffer(r);
    d->bodiesInFlight -= held;
    reply(res, answer);
    // The unread rest of the body must not be taken for the next request.
    if (!ok) res.set_header("Connection", "close");
  });
}

signalServer::~signalServer() = default;

void signalServer::route(const std::string& path, std::function<std::string()> handler) {
  d_->routes[path] = std::move(handler);
}

void signalServer::serveFiles(const std::vector<staticFile>& files, const std::string& contentSecurityPolicy) {
  for (const auto& f : files) {
    d_->files.insert(f.path);
    // Routes are patterns; a file's path matches only itself.
    std::string pattern;
    for (char c : f.path) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-') pattern += '\\';
      pattern += c;
    }
    d_->svr.Get(pattern, [f, contentSecurityPolicy](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", contentSecurityPolicy);
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
      res.set_content(f.body.data(), f.body.size(), f.contentType);
    });
  }
}

std::string signalServer::useTLS(const std::string& certFile, const std::string& keyFile) {
  return d_->svr.useTLS(certFile, keyFile);
}

std::string signalServer::bind() {
  std::string host, port;
  if (!splitHostPort(d_->listen, host, port))
    return "listen tcp " + d_->listen + ": address " + d_->listen + ": missing port in address";
  char* end = nullptr;
  long p = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
  if (!port.empty() && (*end != '\0' || p < 0 || p > 65535)) return "listen tcp " + d_->listen + ": unknown port";
  auto& svr = d_->svr;
  auto tryBind = [&](const std::string& h) {
    errno = 0;
    return p == 0 ? svr.bind_to_any_port(h.c_str())
                  : (svr.bind_to_port(h.c_str(), static_cast<int>(p)) ? static_cast<int>(p) : -1);
  };
  int bound = -1;
  if (host.empty()) {
    // Every address of both families; IPv4 alone where the system has no IPv6.
    svr.set_address_family(AF_INET6);
    bound = tryBind("::");
    if (bound < 0) {
      svr.set_address_family(AF_INET);
      bound = tryBind("0.0.0.0");
    }
  } else {
    bound = tryBind(host);
  }
  if (bound < 0) {
    int e = errno;
    return "listen tcp " + d_->listen + ": bind: " + (e ? strerror(e) : "cannot listen on this address");
  }
  svr.widenBacklog();
  d_->boundPort = bound;
  return "";
}

int signalServer::port() const { return d_->boundPort; }

int signalServer::openConnections() const { return d_->svr.openCount(); }

size_t signalServer::bodiesInFlight() const { return d_->bodiesInFlight.load(); }

std::string signalServer::serve() {
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    if (d_->stopped) return "";
    d_->serving = true;
  }
  bool ok = d_->svr.listen_after_bind();
  bool stopped;
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    stopped = d_->stopped;
    d_->served = true;
  }
  d_->cv.notify_all();
  if (stopped) return "";
  return ok ? "" : "server stopped unexpectedly";
}

bool signalServer::shutdown(std::chrono::milliseconds deadline) {
  auto until = sclock::now() + deadline;
  std::unique_lock<std::mutex> lk(d_->mu);
  d_->stopped = true;
  if (!d_->serving) return true;
  lk.unlock();
  d_->svr.cutReads();
  lk.lock();
  // The accept loop may not have started listening yet when the first stop comes; stop
  // again until it has ended.
  while (!d_->served) {
    lk.unlock();
    d_->svr.stop();
    lk.lock();
    if (d_->cv.wait_until(lk, std::min(until, sclock::now() + std::chrono::milliseconds(50)),
                          [&] { return d_->served; }))
      break;
    if (sclock::now() >= until) break;
  }
  return d_->served;
}

}  // namespace norvale
