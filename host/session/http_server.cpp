#include "session/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/textutil.h"
#include "session/peers.h"

namespace norvale {

namespace {

using sclock = std::chrono::steady_clock;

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
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    else inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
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

// A connection's stream: every read of the request shares one deadline, so a client that
// trickles bytes cannot hold its task longer than that.
class deadlineStream : public httplib::Stream {
 public:
  deadlineStream(int sock, sclock::time_point readDeadline, std::chrono::milliseconds writeTimeout, std::string ip,
                 int port)
      : sock_(sock), readDeadline_(readDeadline), writeTimeout_(writeTimeout), ip_(std::move(ip)), port_(port) {}

  bool is_readable() const override { return off_ < len_ || waitFor(POLLIN, msUntil(readDeadline_)); }
  bool is_writable() const override { return waitFor(POLLOUT, static_cast<int>(writeTimeout_.count())); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      if (!waitFor(POLLIN, msUntil(readDeadline_))) return -1;
      ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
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
  bool waitFor(short events, int timeoutMs) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  int sock_;
  sclock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  std::string ip_;
  int port_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// A TLS connection's stream under the same deadlines: the handshake and every read of the
// request share the request deadline, each write waits at most the write timeout.
class tlsStream : public httplib::Stream {
 public:
  tlsStream(int sock, SSL_CTX* ctx, sclock::time_point readDeadline, std::chrono::milliseconds writeTimeout,
            std::string ip, int port)
      : sock_(sock), ssl_(SSL_new(ctx)), readDeadline_(readDeadline), writeTimeout_(writeTimeout),
        ip_(std::move(ip)), port_(port) {
    int fl = fcntl(sock_, F_GETFL);
    if (fl >= 0) fcntl(sock_, F_SETFL, fl | O_NONBLOCK);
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
      int r = SSL_accept(ssl_);
      if (r == 1) return handshaken_ = true;
      if (!waitAfter(r, msUntil(readDeadline_))) return false;
    }
  }

  bool is_readable() const override { return SSL_pending(ssl_) > 0 || waitFor(POLLIN, msUntil(readDeadline_)); }
  bool is_writable() const override { return waitFor(POLLOUT, static_cast<int>(writeTimeout_.count())); }

  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
      if (r > 0) return r;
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
      case SSL_ERROR_WANT_READ: return waitFor(POLLIN, timeoutMs);
      case SSL_ERROR_WANT_WRITE: return waitFor(POLLOUT, timeoutMs);
      default: ERR_clear_error(); return false;
    }
  }
  bool waitFor(short events, int timeoutMs) const {
    pollfd p{sock_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  int sock_;
  SSL* ssl_;
  bool handshaken_ = false;
  sclock::time_point readDeadline_;
  std::chrono::milliseconds writeTimeout_;
  std::string ip_;
  int port_;
};

// Runs every connection on a thread of its own; shutdown waits for all of them.
class taskPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      running_++;
    }
    auto run = [this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lk(mu_);
      running_--;
      cv_.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this one connection on the accepting thread.
      run();
    }
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

// httplib's server with the connection handling of this host: admission per address and
// in total, one request per connection under a deadline, and a cut of idle connections
// at shutdown.
class gatedServer : public httplib::Server {
 public:
  explicit gatedServer(httpLimits lim) : lim_(lim) {
    new_task_queue = [] { return new taskPerConnection; };
  }
  ~gatedServer() override {
    if (tls_) SSL_CTX_free(tls_);
  }

  // Serves TLS with this certificate chain and key from now on; the error text or "".
  std::string useTLS(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    std::string err;
    if (!ctx) err = "cannot create a TLS context";
    else if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) err = "cannot require TLS 1.2";
    else if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) err = "certificate " + certFile;
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) err = "key " + keyFile;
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
    bool admitted;
    {
      std::lock_guard<std::mutex> lk(mu_);
      admitted = !stopping_ && static_cast<int>(open_.size()) < lim_.maxConnections &&
                 perAddr_[ip] < lim_.maxPerAddress;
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
      bool closed = false;
      if (tls_) {
        tlsStream strm(sock, tls_, deadline, lim_.writeTimeout, ip, port);
        ok = strm.handshake() && process_request(strm, true, closed, nullptr);
      } else {
        deadlineStream strm(sock, deadline, lim_.writeTimeout, ip, port);
        ok = process_request(strm, true, closed, nullptr);
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    if (admitted) {
      open_.erase(sock);
      if (--perAddr_[ip] == 0) perAddr_.erase(ip);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  const httpLimits lim_;
  SSL_CTX* tls_ = nullptr;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<socket_t, std::string> open_;  // socket → remote address
  std::map<std::string, int> perAddr_;
};

struct signalServer::impl {
  peerGroup& g;
  std::string listen;
  gatedServer svr;
  int boundPort = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;
  bool served = false;
  impl(peerGroup& g, std::string l, httpLimits lim) : g(g), listen(std::move(l)), svr(lim) {}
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

signalServer::signalServer(peerGroup& g, std::string listen, httpLimits limits)
    : d_(std::make_unique<impl>(g, std::move(listen), limits)) {
  auto& svr = d_->svr;
  // Address reuse only: with port sharing a second host on the same port would bind
  // silently and take half of the offers. A dual-stack socket also takes IPv4 clients.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1, no = 0;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  peerGroup* grp = &g;
  svr.Post(offerPath, [grp](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    httpRequest r;
    r.method = "POST";
    r.remoteAddr = remoteOf(req);
    bool capped = false;
    bool ok = reader([&](const char* data, size_t len) {
      size_t room = maxOfferBytes - r.body.size();
      r.body.append(data, std::min(len, room));
      if (len > room) {
        // Bytes past the limit are not read.
        capped = true;
        return false;
      }
      return true;
    });
    r.readFailed = !ok && !capped;
    reply(res, grp->handleOffer(r));
    // The unread rest of the body must not be taken for the next request.
    if (!ok) res.set_header("Connection", "close");
  });
  auto notAllowed = [grp](const httplib::Request& req, httplib::Response& res) {
    httpRequest r;
    r.method = req.method;
    r.remoteAddr = remoteOf(req);
    reply(res, grp->handleOffer(r));
  };
  svr.Get(offerPath, notAllowed);
  svr.Put(offerPath, notAllowed);
  svr.Delete(offerPath, notAllowed);
  svr.Options(offerPath, notAllowed);
  svr.Patch(offerPath, notAllowed);
}

signalServer::~signalServer() = default;

void signalServer::route(const std::string& path, std::function<std::string()> handler) {
  auto h = [handler = std::move(handler)](const httplib::Request&, httplib::Response& res) {
    res.set_content(handler(), "text/plain; charset=utf-8");
  };
  auto& svr = d_->svr;
  svr.Get(path, h);
  svr.Post(path, h);
  svr.Put(path, h);
  svr.Delete(path, h);
  svr.Options(path, h);
  svr.Patch(path, h);
}

void signalServer::serveFiles(const std::vector<staticFile>& files, const std::string& contentSecurityPolicy) {
  for (const auto& f : files) {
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
  if (!splitHostPort(d_->listen, host, port)) return "listen tcp " + d_->listen + ": address " + d_->listen + ": missing port in address";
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
