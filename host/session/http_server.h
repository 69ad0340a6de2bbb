// The signalling HTTP server: one route, graceful shutdown with a deadline, HTTPS on request.
// Every request passes a gate before any of its body is read: without a token only IP
// addresses, localhost and the listen host are served as Host names (a page of another
// site cannot reach the host by rebinding a name of its own to it); a path or method
// without a route is answered at once; only the offer takes a body.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

class peerGroup;

inline constexpr const char* offerPath = "/api/v1/webrtc/offer";

// Limits of the server against clients that open connections and send little, too much,
// or never stop. Every connection is served by a task of its own, one request per
// connection.
struct httpLimits {
  // The whole request (line, headers and body) must arrive within this time; when it
  // runs out the connection is closed, whatever the client is still sending.
  std::chrono::milliseconds requestDeadline{5000};
  // A reply that the client does not take within this time is abandoned.
  std::chrono::milliseconds writeTimeout{10000};
  // The request line and headers: at most this many bytes, and this many header lines.
  // More is answered with 431.
  size_t maxHeadBytes = 16 * 1024;
  int maxHeaders = 100;
  // What may be read of a body after the headers, its framing included: the offer's
  // 1 MiB and room for a chunked upload's size lines. Only the offer takes a body.
  size_t maxBodyBytes = (1 << 20) + (64 << 10);
  // Open connections from one remote address, and in total; more are closed at once.
  int maxPerAddress = 32;
  int maxConnections = 512;
  // Offer bodies held at once over all connections. Without it the connection limits
  // alone would let clients hold 512 MiB; an offer that would go past it is answered 503.
  size_t maxBodiesInFlight = 64 << 20;
};

// Counts what a client sends on its connection: the request line and headers against a
// byte budget and a line count, then the body against its own budget. httplib alone
// bounds neither: it takes any number of header lines, grows a line until its end comes,
// and reads whatever body a route without a reader of its own is sent.
class requestMeter {
 public:
  explicit requestMeter(const httpLimits& lim) : lim_(lim) {}

  // Takes the next n bytes of the request; false once they go past a limit.
  bool take(const char* p, size_t n);
  // The request line and headers went past their budget.
  bool headTooLarge() const { return headTooLarge_; }

 private:
  bool overHead() {
    headTooLarge_ = failed_ = true;
    return false;
  }
  const httpLimits& lim_;
  bool inHead_ = true, lastCR_ = false, failed_ = false, headTooLarge_ = false;
  size_t head_ = 0, lineLen_ = 0, body_ = 0;
  int lines_ = 0;
};

// True when a Host header names this host in a way that no other site's name can: an IP
// address, localhost, or the host name the server listens on (letter case and a final dot
// aside). A request without Host passes: browsers always send one.
bool hostServed(const std::string& value, const std::string& listenHost);

// A file served as it stands under GET (and HEAD), from memory that outlives the server.
struct staticFile {
  std::string path;
  std::string contentType;
  std::string_view body;
};

class signalServer {
 public:
  signalServer(peerGroup& g, std::string listen, httpLimits limits = {});
  ~signalServer();
  // An extra route for a POST without a body from a party that holds the host's token
  // (sent as "Authorization: Bearer <token>"), or, on a host without a token, from this
  // machine's loopback; never for a request that a page of a web site sends (one with an
  // Origin header). The handler's text is the plain-text body. Before bind.
  void route(const std::string& path, std::function<std::string()> handler);
  // Serves these files, each reply with the given Content-Security-Policy and headers that
  // keep it out of caches, frames and referrers. Before bind.
  void serveFiles(const std::vector<staticFile>& files, const std::string& contentSecurityPolicy);
  // Speaks HTTPS with this PEM certificate chain and key instead of plain HTTP; the error
  // text ("" on success). Before bind.
  std::string useTLS(const std::string& certFile, const std::string& keyFile);
  // Binds the listen address; the error text ("" on success). An empty host binds every
  // IPv6 and IPv4 address where the system has IPv6, every IPv4 address otherwise.
  std::string bind();
  // Serves until shutdown; the error text when serving failed, "" after a shutdown.
  std::string serve();
  // Stops accepting, ends connections that wait for a request, and waits at most
  // `deadline` for the replies in flight. True when serve() has returned.
  bool shutdown(std::chrono::milliseconds deadline);
  int port() const;
  // Connections open now (for diagnostics and tests).
  int openConnections() const;
  // Bytes of offer bodies being read now, over all connections.
  size_t bodiesInFlight() const;

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace norvale
