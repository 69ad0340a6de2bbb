// The signalling HTTP server: one route, graceful shutdown with a deadline.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace norvale {

class peerGroup;

inline constexpr const char* offerPath = "/api/v1/webrtc/offer";

class signalServer {
 public:
  signalServer(peerGroup& g, std::string listen);
  ~signalServer();
  // An extra route for any method; the handler's text is the plain-text body. Before bind.
  void route(const std::string& path, std::function<std::string()> handler);
  // Binds the listen address; the error text ("" on success).
  std::string bind();
  // Serves until shutdown; the error text when serving failed, "" after a shutdown.
  std::string serve();
  // Stops accepting and waits at most `deadline` for requests in flight.
  void shutdown(std::chrono::milliseconds deadline);
  int port() const;

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace norvale
