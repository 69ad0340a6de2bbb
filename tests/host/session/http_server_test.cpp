// The real signalling HTTP server over loopback sockets, with the fake peer connections:
// clients that open connections and send half a request must not hold up a device's offer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "../fakes.h"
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
  return "POST /api/v1/webrtc/offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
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
  sendAll(s, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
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
    if (c.errorHas.empty()) EXPECT_EQ(err, "");
    else EXPECT_EQ(err.rfind(c.errorHas, 0), 0u) << err;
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
  sendAll(plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readAll(plain).find("HTTP/1.1"), std::string::npos);
  close(plain);
  std::string page = tlsRequest(f.server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("<video"), std::string::npos);
  std::string offer = tlsRequest(f.server.port(), offerRequest("tls-1"));
  EXPECT_NE(offer.find(R"({"sdp":"answer-for:v=0\r\ns=-)"), std::string::npos) << offer;
  EXPECT_EQ(readAll(stalled), "");
  EXPECT_FALSE(stillOpen(stalled));
  close(stalled);
}
