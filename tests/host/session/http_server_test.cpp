// The real signalling HTTP server over loopback sockets, with the fake peer connections:
// clients that open connections and send half a request must not hold up a device's offer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "../fakes.h"
#include "../../support/eventually.h"
#include "session/http_server.h"
#include "session/web_assets.h"

using namespace norvale;
using namespace norvale::testing;

namespace {

// A client socket from `from` (an IPv4 loopback address, so tests can play several
// remote hosts) to the server; -1 when it cannot connect.
int dial(int port, const char* from = "127.0.0.1", const char* to = "127.0.0.1") {
  bool v6 = strchr(to, ':') != nullptr;
  int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int ok;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, to, &a.sin6_addr);
    ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &a.sin_addr);
    ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ok != 0) {
    close(s);
    return -1;
  }
  return s;
}

void sendAll(int s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes the connection (bounded by 20 s of silence).
std::string readAll(int s) {
  std::string out;
  char buf[4096];
  pollfd p{s, POLLIN, 0};
  while (poll(&p, 1, 20000) > 0) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True while the server keeps the connection open (nothing to read, no end of stream).
bool stillOpen(int s) {
  char c;
  ssize_t n = recv(s, &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string offerRequest(const std::string& device) {
  std::string body = R"({"sdp":)" + testOfferJSON() + R"(,"client":"http","device":")" + device + "\"}";
  return "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct serverFixture {
  explicit serverFixture(httpLimits lim = {}, std::string listen = "127.0.0.1:0", options o = {},
                         const std::function<void(signalServer&)>& beforeBind = nullptr)
      : groups(o), server(*groups.group, std::move(listen), lim) {
    if (beforeBind) beforeBind(server);
    bindErr = server.bind();
    if (bindErr.empty()) serving = std::thread([this] { serveErr = server.serve(); });
  }
  ~serverFixture() {
    if (serving.joinable()) {
      server.shutdown(std::chrono::seconds(5));
      serving.join();
    }
  }
  groupFixture groups;
  signalServer server;
  std::string bindErr, serveErr;
  std::thread serving;
};

struct socketList {
  ~socketList() {
    for (int s : fds) close(s);
  }
  std::vector<int> fds;
};

}  // namespace

TEST(HttpServer, OfferIsAnsweredWhileManyHalfSentRequestsAreOpen) {
  // A long deadline, so that the stalled connections surely stay open meanwhile.
  httpLimits lim;
  lim.requestDeadline = std::chrono::seconds(60);
  serverFixture f(lim);
  ASSERT_EQ(f.bindErr, "");
  // 300 connections from ten other hosts, each with half a request line.
  socketList stalled;
  for (int i = 0; i < 300; i++) {
    std::string from = "127.0.0." + std::to_string(2 + i % 10);
    int s = dial(f.server.port(), from.c_str());
    ASSERT_GE(s, 0) << i;
    sendAll(s, "POST /api/v1/webrtc/off");
    stalled.fds.push_back(s);
  }
  // Every stalled connection has been taken up by the server (a slow build accepts them
  // later than they were dialled).
  for (int i = 0; i < 1000 && f.server.openConnections() < 300; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(f.server.openConnections(), 300);
  int s = dial(f.server.port());
  ASSERT_GE(s, 0);
  sendAll(s, offerRequest("real-1"));
  std::string reply = readAll(s);
  close(s);
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"sdp":"answer-for:v=0\r\ns=-)"), std::string::npos) << reply;
  // The answer came while every stalled connection was still held open by the server.
  for (int st : stalled.fds) EXPECT_TRUE(stillOpen(st));
  EXPECT_GE(f.server.openConnections(), 300);
}

TEST(HttpServer, ConnectionLimitsAndRequestDeadline) {
  httpLimits lim;
  lim.requestDeadline = std::chrono::milliseconds(300);
  lim.maxPerAddress = 4;
  lim.maxConnections = 6;
  serverFixture f(lim);
  ASSERT_EQ(f.bindErr, "");
  const int port = f.server.port();

  // Per address: the fifth connection from one host is closed at once.
  socketList held;
  for (int i = 0; i < 4; i++) held.fds.push_back(dial(port, "127.0.0.2"));
  int extra = dial(port, "127.0.0.2");
  EXPECT_EQ(readAll(extra), "");
  close(extra);
  // In total: two more from another host fill the server; a third host is refused.
  for (int i = 0; i < 2; i++) held.fds.push_back(dial(port, "127.0.0.3"));
  int third = dial(port, "127.0.0.4");
  EXPECT_EQ(readAll(third), "");
  close(third);

  // A client that trickles its request a byte at a time is cut at the deadline, well
  // before it has sent the whole request.
  for (int s : held.fds) close(s);
  held.fds.clear();
  std::string req = offerRequest("slow-1");
  int slow = -1;
  for (int i = 0; i < 50 && slow < 0; i++) {
    slow = dial(port, "127.0.0.5");
    // The held connections above may not have been released yet.
    if (slow >= 0 && !stillOpen(slow)) {
      close(slow);
      slow = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_GE(slow, 0);
  size_t sent = 0;
  bool cut = false;
  for (; sent < req.size(); sent++) {
    if (send(slow, &req[sent], 1, MSG_NOSIGNAL) != 1 || !stillOpen(slow)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(slow);
  EXPECT_TRUE(cut) << "the whole request trickled in";
  EXPECT_EQ(f.groups.group->peerCount(), 0u);
}

// Offer bodies held at once have a budget over all connections: while a large body arrives
// slowly, a further offer that would go past it is answered 503 at once; when the large one
// is gone, offers pass.
TEST(HttpServer, OfferBodiesInFlightHaveABudget) {
  httpLimits lim;
  lim.requestDeadline = std::chrono::seconds(30);
  lim.maxBodiesInFlight = 64 * 1024;
  serverFixture f(lim);
  ASSERT_EQ(f.bindErr, "");
  const int port = f.server.port();
  ASSERT_GT(offerRequest("busy-1").size(), 200u);
  socketList slow;
  int big = dial(port, "127.0.0.2");
  ASSERT_GE(big, 0);
  slow.fds.push_back(big);
  // 100 bytes short of the budget: the body's first part is held while the rest is awaited.
  sendAll(big,
          "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: 900000\r\n\r\n{\"sdp\":\"" +
              std::string(lim.maxBodiesInFlight - 100 - 8, 'a'));
  // Offers sent while that body is still arriving could take the room it needs and have it
  // refused instead: they go once all of it is held.
  ASSERT_TRUE(eventually([&] { return f.server.bodiesInFlight() == lim.maxBodiesInFlight - 100; }));
  auto offer = [&](const char* device) {
    int s = dial(port, "127.0.0.3");
    sendAll(s, offerRequest(device));
    std::string reply = readAll(s);
    close(s);
    return reply;
  };
  std::string reply;
  EXPECT_TRUE(eventually([&] {
    reply = offer("busy-1");
    return reply.find("HTTP/1.1 503") != std::string::npos;
  })) << reply;
  EXPECT_NE(reply.find("host busy: too many offers arriving at once"), std::string::npos) << reply;
  for (int s : slow.fds) close(s);
  slow.fds.clear();
  EXPECT_TRUE(eventually([&] {
    reply = offer("after-1");
    return reply.find("HTTP/1.1 200") != std::string::npos;
  })) << reply;
}

TEST(HttpServer, ShutdownEndsIdleConnectionsAndTheServingTask) {
  serverFixture f;
  ASSERT_EQ(f.bindErr, "");
  socketList idle;
  for (int i = 0; i < 20; i++) {
    int s = dial(f.server.port());
    sendAll(s, "POST / HTTP/1.1\r\n");
    idle.fds.push_back(s);
  }
  int s = dial(f.server.port());
  sendAll(s, offerRequest("before-stop"));
  EXPECT_NE(readAll(s).find("HTTP/1.1 200"), std::string::npos);
  close(s);
  EXPECT_TRUE(f.server.shutdown(std::chrono::seconds(3)));
  f.serving.join();
  EXPECT_EQ(f.serveErr, "");
  // The waiting connections were ended (at most with an error reply), not left open.
  for (int st : idle.fds) {
    EXPECT_EQ(readAll(st).find("200"), std::string::npos);
    EXPECT_FALSE(stillOpen(st));
  }
}

TEST(HttpServer, EmptyHostServesBothFamilies) {
  options o;
  o.token = "t";
  serverFixture f({}, ":0", o);
  ASSERT_EQ(f.bindErr, "");
  struct {
    const char* to;
    std::string remote;
  } cases[] = {{"127.0.0.1", "offer from 127.0.0.1:"}, {"::1", "offer from [::1]:"}};
  for (auto& c : cases) {
    int s = dial(f.server.port(), "127.0.0.1", c.to);
    if (s < 0 && strchr(c.to, ':')) {
      // This machine has no IPv6 loopback; the IPv4 case covers the fallback.
      continue;
    }
    ASSERT_GE(s, 0) << c.to;
    sendAll(s, offerRequest("fam"));
    EXPECT_NE(readAll(s).find("HTTP/1.1 403"), std::string::npos) << c.to;
    close(s);
    // IPv4 clients of the dual-stack socket are named by their IPv4 address.
    EXPECT_TRUE(f.groups.logs.has(c.remote)) << c.remote;
  }
}

namespace {
// One GET on a fresh connection; the whole reply.
std::string get(int port, const std::string& path) {
  int s = dial(port);
  if (s < 0) return "";
  sendAll(s, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string reply = readAll(s);
  close(s);
  return reply;
}
}  // namespace

TEST(HttpServer, ViewerPageOnlyWhenServed) {
  struct pageCase {
    bool served;
    std::string path;
    std::string status;       // the status line's start
    std::string contentType;  // "" = not checked
    std::string bodyHas;      // "" = not checked
  };
  const pageCase cases[] = {
      {false, "/", "HTTP/1.1 404", "", ""},
      {false, "/viewer.js", "HTTP/1.1 404", "", ""},
      {false, offerPath, "HTTP/1.1 405", "application/json", "{\"error\":\"POST required\"}\n"},
      {true, "/", "HTTP/1.1 200", "text/html; charset=utf-8", "<video"},
      {true, "/viewer.js", "HTTP/1.1 200", "text/javascript; charset=utf-8", "/api/v1/webrtc/offer"},
      {true, "/viewer.css", "HTTP/1.1 200", "text/css; charset=utf-8", "object-fit: contain"},
      // A file's path is matched as it stands, not as a pattern.
      {true, "/viewerxjs", "HTTP/1.1 404", "", ""},
      {true, "/viewer.js/x", "HTTP/1.1 404", "", ""},
      {true, "/index.html", "HTTP/1.1 404", "", ""},
      {true, offerPath, "HTTP/1.1 405", "application/json", "{\"error\":\"POST required\"}\n"},
  };
  for (bool served : {false, true}) {
    serverFixture f({}, "127.0.0.1:0", {}, [&](signalServer& s) {
      if (served) s.serveFiles(webClientFiles(), webClientPolicy);
    });
    ASSERT_EQ(f.bindErr, "");
    for (const auto& c : cases) {
      if (c.served != served) continue;
      std::string reply = get(f.server.port(), c.path);
      SCOPED_TRACE(c.path + (served ? " (served)" : " (not served)"));
      EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
      if (!c.contentType.empty()) {
        EXPECT_NE(reply.find("Content-Type: " + c.contentType + "\r\n"), std::string::npos);
      }
      if (!c.bodyHas.empty()) {
        EXPECT_NE(reply.find(c.bodyHas), std::string::npos);
      }
      bool page = served && reply.rfind("HTTP/1.1 200", 0) == 0;
      EXPECT_EQ(reply.find(std::string("Content-Security-Policy: ") + webClientPolicy + "\r\n") != std::string::npos,
                page);
      EXPECT_EQ(reply.find("X-Content-Type-Options: nosniff\r\n") != std::string::npos, page);
    }
  }
}

namespace {
// A self-signed certificate and its key (or a key of another pair) written as PEM files.
struct tlsFiles {
  tlsFiles() {
    char tmpl[] = "/tmp/http-server-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    otherKey = dir + "/other.pem";
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    EVP_PKEY* other = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    auto write = [](const std::string& path, auto fn) {
      FILE* f = fopen(path.c_str(), "w");
      fn(f);
      fclose(f);
    };
    write(cert, [&](FILE* f) { PEM_write_X509(f, x); });
    write(key, [&](FILE* f) { PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
    write(otherKey, [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(pkey);
    EVP_PKEY_free(other);
  }
  ~tlsFiles() { std::filesystem::remove_all(dir); }
  std::string dir, cert, key, otherKey;
};

// One request over TLS on a fresh connection (no certificate check); the whole reply, or
// "" when the handshake failed.
std::string tlsRequest(int port, const std::string& request) {
  int s = dial(port);
  if (s < 0) return "";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s);
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(s);
  return out;
}
}  // namespace

TEST(HttpServer, TlsSetupErrors) {
  tlsFiles files;
  struct {
    std::string cert, key, errorHas;
  } cases[] = {
      {files.cert, files.key, ""},
      {files.dir + "/missing.pem", files.key, "certificate " + files.dir + "/missing.pem"},
      {files.cert, files.dir + "/missing.pem", "key " + files.dir + "/missing.pem"},
      {files.key, files.key, "certificate " + files.key},
      // The key of another pair.
      {files.cert, files.otherKey, "key " + files.otherKey + ": "},
  };
  for (const auto& c : cases) {
    groupFixture g;
    signalServer server(*g.group, "127.0.0.1:0");
    std::string err = server.useTLS(c.cert, c.key);
    if (c.errorHas.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.rfind(c.errorHas, 0), 0u) << err;
  }
}

TEST(HttpServer, TlsServesUnderTheRequestDeadline) {
  tlsFiles files;
  httpLimits lim;
  lim.requestDeadline = std::chrono::milliseconds(300);
  std::string tlsErr;
  serverFixture f(lim, "127.0.0.1:0", {}, [&](signalServer& s) {
    s.serveFiles(webClientFiles(), webClientPolicy);
    tlsErr = s.useTLS(files.cert, files.key);
  });
  ASSERT_EQ(tlsErr, "");
  ASSERT_EQ(f.bindErr, "");
  // A client that stops in the middle of its hello is cut at the deadline.
  int stalled = dial(f.server.port());
  sendAll(stalled, std::string("\x16\x03\x01\x00\xff\x01", 6));
  // Plain HTTP gets no reply.
  int plain = dial(f.server.port());
  sendAll(plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(readAll(plain).find("HTTP/1.1"), std::string::npos);
  close(plain);
  std::string page = tlsRequest(f.server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("<video"), std::string::npos);
  std::string offer = tlsRequest(f.server.port(), offerRequest("tls-1"));
  EXPECT_NE(offer.find(R"({"sdp":"answer-for:v=0\r\ns=-)"), std::string::npos) << offer;
  EXPECT_EQ(readAll(stalled), "");
  EXPECT_FALSE(stillOpen(stalled));
  close(stalled);
}

namespace {

// A client that sends a request's head and then keeps sending, as fast as the server
// takes it, until the server closes the connection or `giveUp` has passed. What the
// server answered, and whether and when it closed.
struct streamResult {
  std::string reply;
  bool cut = false;
  std::chrono::milliseconds after{0};
};

streamResult streamUntilCut(int port, const std::string& from, const std::string& head, const std::string& filler,
                            std::chrono::milliseconds giveUp) {
  streamResult r;
  auto start = std::chrono::steady_clock::now();
  int s = dial(port, from.c_str());
  if (s < 0) return r;
  std::string block;
  while (block.size() < 64 * 1024) block += filler;
  std::string pending = head;
  char buf[4096];
  bool ended = false;  // the server's side of the stream has ended
  while (std::chrono::steady_clock::now() - start < giveUp) {
    if (pending.empty()) pending = block;
    ssize_t n = send(s, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) pending.erase(0, static_cast<size_t>(n));
    // What came before a reset stays readable, so the reply is taken even when the
    // server's close (with our bytes unread) ends the stream before this loop reads it.
    bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    for (;;) {
      ssize_t got = recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) r.reply.append(buf, static_cast<size_t>(got));
      if (got == 0) ended = true;
      if (got <= 0) break;
    }
    if (failed) {
      r.cut = true;
      break;
    }
    if (n < 0) {
      pollfd p{s, static_cast<short>(ended ? POLLOUT : (POLLOUT | POLLIN)), 0};
      poll(&p, 1, 20);
    }
  }
  r.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  close(s);
  return r;
}

// The peak resident memory of this process since the last reset, in bytes; -1 when the
// system does not tell it or cannot reset it.
long peakResidentBytes(bool reset) {
  if (reset) {
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (!f) return -1;
    bool ok = fputs("5", f) >= 0;
    if (fclose(f) != 0 || !ok) return -1;
  }
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb < 0 ? -1 : kb * 1024;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif
#else
constexpr bool sanitizedBuild = false;
#endif

// Clients that send without end, each in another part of a request, are all cut at the
// request deadline at the latest, nothing of what they send is kept, and a device's offer
// is answered meanwhile.
TEST(HttpServer, ClientsThatNeverStopSendingAreCutAndHoldNoMemory) {
  httpLimits lim;
  lim.requestDeadline = std::chrono::milliseconds(1500);
  std::atomic<int> relaunches{0};
  serverFixture f(lim, "127.0.0.1:0", {}, [&](signalServer& s) {
    s.route("/debug/relaunch", [&] {
      relaunches++;
      return std::string("relaunched\n");
    });
  });
  ASSERT_EQ(f.bindErr, "");
  const std::string endless = "Content-Length: 1000000000000\r\n\r\n";
  struct streamCase {
    std::string name;
    std::string head;    // sent first
    std::string filler;  // then sent again and again
    std::string status;  // the reply's status line; "" for none at all
  } cases[] = {
      {"PUT on the offer path", "PUT /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x",
       "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE on the offer path", "DELETE /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x",
       "HTTP/1.1 405 Method Not Allowed"},
      {"POST to another path", "POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x", "HTTP/1.1 404 Not Found"},
      {"POST to another path, no length", "POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "x",
       "HTTP/1.1 404 Not Found"},
      {"POST to the extra route", "POST /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET on the extra route", "GET /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x",
       "HTTP/1.1 405 Method Not Allowed"},
      {"an offer of endless length", "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + endless, "x",
       "HTTP/1.1 400 Bad Request"},
      {"an offer in one endless chunk",
       "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\nfffffffffff\r\n",
       "x", "HTTP/1.1 400 Bad Request"},
      {"an endless chunk-size line",
       "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "1", "HTTP/1.1 400 Bad Request"},
      {"headers without end", "POST /api/v1/webrtc/offer HTTP/1.1\r\n", "X-A: b\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one endless header", "POST /api/v1/webrtc/offer HTTP/1.1\r\nX-A: ", "b",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"an endless request line", "POST /", "a", ""},
  };
  long before = peakResidentBytes(true);
  std::vector<streamResult> results(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); i++) {
    // From hosts of their own: one address may hold at most 32 connections.
    std::string from = "127.0.0." + std::to_string(10 + i);
    clients.emplace_back([&, i, from] {
      results[i] = streamUntilCut(f.server.port(), from, cases[i].head, cases[i].filler, std::chrono::seconds(4));
    });
  }
  // A device's offer while they send.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int s = dial(f.server.port());
  ASSERT_GE(s, 0);
  sendAll(s, offerRequest("while-flooded"));
  std::string reply = readAll(s);
  close(s);
  EXPECT_NE(reply.find(R"({"sdp":"answer-for:v=0\r\ns=-)"), std::string::npos) << reply;
  for (auto& t : clients) t.join();
  long peak = peakResidentBytes(false);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const auto& r = results[i];
    EXPECT_TRUE(r.cut) << "still open after " << r.after.count() << " ms";
    // At the deadline at the latest; the test's own scheduling may add a little.
    EXPECT_LT(r.after, lim.requestDeadline + std::chrono::milliseconds(1000));
    EXPECT_EQ(statusLine(r.reply), cases[i].status);
  }
  EXPECT_EQ(relaunches, 0);
  // Everything those clients sent came to more than a few hundred megabytes; at most each
  // offer's 1 MiB was kept. (A sanitizer's shadow memory grows with every buffer touched, so
  // the figure means something only in a plain build.)
  if (before > 0 && peak > 0 && !sanitizedBuild) {
    EXPECT_LT(peak - before, 50L << 20) << "peak resident memory grew that much";
  }
  EXPECT_EQ(f.groups.group->peerCount(), 1u);
}

// The head's budget: up to 100 header lines and 16 KiB are taken, one more is not.
TEST(HttpServer, HeaderBudget) {
  serverFixture f;
  ASSERT_EQ(f.bindErr, "");
  auto withHeaders = [](int count, size_t valueSize) {
    std::string head = "GET /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 1; i < count; i++) head += "X-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return head + "\r\n";
  };
  const std::string line = "GET /api/v1/webrtc/offer HTTP/1.1\r\n";
  struct {
    std::string name, request, status;
  } cases[] = {
      {"100 headers", withHeaders(100, 1), "HTTP/1.1 405 Method Not Allowed"},
      {"101 headers", withHeaders(101, 1), "HTTP/1.1 431 Request Header Fields Too Large"},
      // Request line, Host and 4 headers of 4000 bytes: under 16 KiB in all.
      {"16 KiB less a little", withHeaders(5, 4000), "HTTP/1.1 405 Method Not Allowed"},
      {"a little more than 16 KiB", withHeaders(5, 4100), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int s = dial(f.server.port());
    ASSERT_GE(s, 0);
    sendAll(s, c.request);
    std::string reply = readAll(s);
    close(s);
    EXPECT_EQ(statusLine(reply), c.status);
    if (c.status.find("431") != std::string::npos) {
      EXPECT_NE(reply.find(R"({"error":"request header fields too large"})"), std::string::npos);
    }
  }
}

namespace {
// One request on a fresh connection from `from`; the whole reply.
std::string exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
  int s = dial(port, from);
  if (s < 0) return "";
  sendAll(s, request);
  std::string reply = readAll(s);
  close(s);
  return reply;
}

// A name of this machine that resolves to an IPv4 loopback address, or "".
std::string loopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0] || std::string(name) == "localhost") return "";
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  bool loop = res && (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  return loop ? name : "";
}
}  // namespace

// A host without a token answers only Host values that no other site can give its own
// pages: IP addresses, localhost and the name it listens on. With a token every name is
// served (the token protects the host).
TEST(HttpServer, HostNamesServedWithoutAToken) {
  const std::string own = loopbackHostName();
  const std::string refused = "HTTP/1.1 403 Forbidden";
  const std::string served = "HTTP/1.1 405 Method Not Allowed";  // a GET on the offer path
  struct hostCase {
    std::string host;  // "-" for no Host header
    bool token;        // the host has a token
    bool ownName;      // the server listens on this machine's name
    std::string status;
  };
  std::vector<hostCase> cases = {
      {"127.0.0.1", false, false, served},
      {"127.0.0.1:8771", false, false, served},
      {"198.18.0.1:8771", false, false, served},
      {"[::1]:8771", false, false, served},
      {"[fd7a:115c:a1e0::1]", false, false, served},
      {"localhost", false, false, served},
      {"LocalHost:8771", false, false, served},
      {"localhost.", false, false, served},
      {"-", false, false, served},
      {"evil.example", false, false, refused},
      {"evil.example:8771", false, false, refused},
      {"127.0.0.1.nip.io", false, false, refused},
      {"localhost.evil.example", false, false, refused},
      {"2130706433", false, false, refused},
      {"[::1", false, false, refused},
      {"[evil.example]:8771", false, false, refused},
      {"127.0.0.1:http", false, false, refused},
      {"evil.example", true, false, served},
  };
  if (!own.empty()) {
    cases.push_back({own, false, true, served});
    cases.push_back({own + ":8771", false, true, served});
    cases.push_back({own + ".evil.example", false, true, refused});
    cases.push_back({own, false, false, refused});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.token ? " (token)" : "") + (c.ownName ? " (listening on " + own + ")" : ""));
    options o;
    if (c.token) o.token = "t";
    serverFixture f({}, (c.ownName ? own : std::string("127.0.0.1")) + ":0", o);
    ASSERT_EQ(f.bindErr, "");
    std::string host = c.host == "-" ? "" : "Host: " + c.host + "\r\n";
    std::string reply = exchange(f.server.port(), "GET /api/v1/webrtc/offer HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(statusLine(reply), c.status);
    if (c.status == refused) {
      EXPECT_NE(reply.find("host name not served without a token"), std::string::npos) << reply;
    }
  }
  // A refused name is logged, quoted.
  serverFixture f;
  exchange(f.server.port(), "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: evil\"name\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(f.groups.logs.has(R"(refused: host name "evil\"name" is not served without a token)"));
  // Two Host headers are one too many.
  EXPECT_EQ(statusLine(exchange(f.server.port(),
                                "GET /api/v1/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
}

// The extra route (the broker's manual relaunch) runs only for a POST without a body that
// carries the token, or without a token from loopback; never for a request a web page
// sends.
TEST(HttpServer, ExtraRouteNeedsPostAndTheTokenOrLoopback) {
  struct routeCase {
    std::string name;
    bool token;  // the host's token is "sekret"
    std::string request;
    std::string status;
  };
  auto post = [](const std::string& headers) {
    return "POST /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: 0\r\n\r\n";
  };
  const routeCase cases[] = {
      {"POST from loopback, no token set", false, post(""), "HTTP/1.1 200 OK"},
      {"GET from loopback", false, "GET /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD from loopback", false, "HEAD /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"PUT from loopback", false, "PUT /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"a web page's POST", false, post("Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden"},
      {"a POST with a body", false, "POST /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 413 Payload Too Large"},
      {"a POST from another site's name", false, "POST /debug/relaunch HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"token set, none sent", true, post(""), "HTTP/1.1 403 Forbidden"},
      {"token set, another sent", true, post("Authorization: Bearer sekreT\r\n"), "HTTP/1.1 403 Forbidden"},
      {"token set, a longer one sent", true, post("Authorization: Bearer sekret2\r\n"), "HTTP/1.1 403 Forbidden"},
      {"token set, not as a bearer", true, post("Authorization: Basic sekret\r\n"), "HTTP/1.1 403 Forbidden"},
      {"token set, sent", true, post("Authorization: Bearer sekret\r\n"), "HTTP/1.1 200 OK"},
      {"token set, sent, scheme in lower case", true, post("Authorization: bearer sekret\r\n"), "HTTP/1.1 200 OK"},
      {"token set, GET with it", true,
       "GET /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sekret\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"token set, a web page's POST with it", true,
       post("Authorization: Bearer sekret\r\nOrigin: http://127.0.0.1:8771\r\n"), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    if (c.token) o.token = "sekret";
    std::atomic<int> calls{0};
    serverFixture f({}, "127.0.0.1:0", o, [&](signalServer& s) {
      s.route("/debug/relaunch", [&] {
        calls++;
        return std::string("relaunched\n");
      });
    });
    ASSERT_EQ(f.bindErr, "");
    std::string reply = exchange(f.server.port(), c.request);
    EXPECT_EQ(statusLine(reply), c.status);
    bool ran = c.status == "HTTP/1.1 200 OK";
    EXPECT_EQ(calls, ran ? 1 : 0);
    if (ran) {
      EXPECT_EQ(reply.substr(reply.size() - 11), "relaunched\n");
    }
    EXPECT_FALSE(f.groups.logs.has("sekret"));
  }
}

// Without a token, a client that is not on loopback cannot use the extra route. Needs an
// address of this machine other than loopback.
TEST(HttpServer, ExtraRouteWithoutATokenRefusesOtherAddresses) {
  ifaddrs* list = nullptr;
  std::string addr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && addr.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      addr = inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    }
    freeifaddrs(list);
  }
  if (addr.empty()) GTEST_SKIP() << "this machine has no IPv4 address but loopback";
  std::atomic<int> calls{0};
  serverFixture f({}, "0.0.0.0:0", {}, [&](signalServer& s) {
    s.route("/debug/relaunch", [&] {
      calls++;
      return std::string("relaunched\n");
    });
  });
  ASSERT_EQ(f.bindErr, "");
  std::string req = "POST /debug/relaunch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  std::string reply = exchange(f.server.port(), req, addr.c_str());
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(reply.find("without a token only this machine's loopback may ask for this"), std::string::npos);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(f.groups.logs.has("/debug/relaunch from " + addr + ":"));
  EXPECT_EQ(statusLine(exchange(f.server.port(), req)), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls, 1);
}
