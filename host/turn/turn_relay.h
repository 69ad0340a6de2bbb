// The TURN relay the host runs for devices on its local subnet: TCP towards the devices,
// UDP relay ports on the host itself towards the host's own ICE candidates.
#pragma once
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "turn/turn_conn.h"
#include "turn/turn_server.h"

namespace norvale {

constexpr const char* turnRealm = "norvale";
constexpr const char* turnUser = "norvale";

struct turnRelaySettings {
  // The relay password when the host has no signalling token; devices connecting to such
  // a host must use the same value.
  std::string fallbackPassword = "quiver-basil";
  int maxAllocations = 64;
  int maxConnections = 256;
  // Per remote IP address.
  int maxConnectionsPerAddress = 32;
  int maxAllocationsPerAddress = 16;
  // A connection that sent no well-formed STUN message this long after it was accepted is
  // closed; so is one without an allocation that sent nothing for `idleTimeout`.
  std::chrono::milliseconds helloTimeout{5000};
  std::chrono::milliseconds idleTimeout{30000};
  // Lines about connections (accepted, refused, closed, stalled): at most `connLogBurst`
  // per remote address in each `connLogEvery`, except those of a connection from the time
  // it holds an allocation (it authenticated; allocations are bounded).
  std::chrono::milliseconds connLogEvery{10000};
  int connLogBurst = 5;
};

// MD5(user ":" realm ":" password), the long-term credential key.
std::array<uint8_t, 16> turnLongTermKey(const std::string& user, const std::string& realm, const std::string& password);

// ---- relay ports ------------------------------------------------------------------------

// True while a relay socket is bound to this UDP port.
bool turnRelayPortInUse(int port);
// How many relay ports are bound (for tests).
size_t turnRelayPortCount();

// A relay's UDP socket; its port is in the relay port set from creation until it closes.
class trackedRelayConn : public relaySocket {
 public:
  trackedRelayConn(int fd, int port);
  ~trackedRelayConn() override;
  int port() const override { return port_; }
  int fd() const override { return fd_; }
  void sendTo(const sockaddr_in& peer, const uint8_t* data, size_t n) override;
  void close();

 private:
  int fd_;
  int port_;
  std::once_flag once_;
};

// Makes relay sockets: UDP on 0.0.0.0 with a port the system picks, advertised at
// `relayIP`; records every port it hands out.
class trackingRelayGenerator {
 public:
  explicit trackingRelayGenerator(in_addr relayIP) : relayIP_(relayIP) {}
  std::unique_ptr<relaySocket> AllocatePacketConn(std::string& err);
  in_addr relayAddress() const { return relayIP_; }

 private:
  in_addr relayIP_;
};

// ---- addresses --------------------------------------------------------------------------

struct ifaceAddr {
  bool up = true, loopback = false;
  std::string addr;  // IPv4 or IPv6 text
};
// The relay address from an interface list: the first usable IPv4 address outside the
// overlay range 100.64.0.0/10, else the first inside it, else 127.0.0.1.
in_addr pickRelayIPv4(const std::vector<ifaceAddr>& list);
in_addr primaryRelayIPv4();
// The IPv4 addresses of this host's interfaces that are up (loopback excluded).
std::vector<in_addr> hostIPv4Addresses();
bool isHostIPv4Address(const in_addr& a);

// ---- the relay ----------------------------------------------------------------------------

// The relay's TCP listener: every accepted connection is logged and wrapped as a turnConn.
struct turnTCPListener {
  int fd = -1;
  // Where the lines about a connection from this address go.
  std::function<turnConn::logFn(const sockaddr_in&)> logFor;
  // The next connection; null with errno set when accept fails.
  std::shared_ptr<turnConn> Accept(sockaddr_in& peer);
};

class turnRelay {
 public:
  ~turnRelay();
  // Stops accepting, ends every connection and releases every relay port. Idempotent.
  void Close();
  // Connections being served (for tests).
  size_t connections();
  int port() const { return port_; }

 private:
  friend std::unique_ptr<turnRelay> startTURNRelay(int, const std::string&, const turnRelaySettings&);
  struct conn;
  turnRelay() = default;
  void acceptLoop();
  void serve(const std::shared_ptr<conn>& c);
  // Datagrams from peers on the connection's relay socket to the device; false when the
  // connection failed.
  bool relayFromPeers(turnConn& tc, turnSession& s, std::vector<uint8_t>& buf, turnClock::time_point now);
  void stallLoop();
  void reap();
  // Whether a connection from this address may be served; logs a refusal.
  bool admit(const sockaddr_in& peer, const turnConn::logFn& logf);

  turnTCPListener listener_;
  int port_ = 0;
  turnRelaySettings settings_;
  std::shared_ptr<logLimiter> connLog_;
  std::unique_ptr<turnServer> server_;
  std::shared_ptr<turnLogger> log_;
  std::thread acceptor_, staller_;
  closeSignal closing_;
  std::mutex mu_;  // guards conns_
  std::list<std::shared_ptr<conn>> conns_;
  std::once_flag closeOnce_;
};

// Starts the relay on TCP `port` (0 or less: disabled) with the signalling token as the
// password (the fallback password when the token is empty). None when disabled or when it
// could not start; the log says why.
std::unique_ptr<turnRelay> startTURNRelay(int port, const std::string& token, const turnRelaySettings& s = {});

}  // namespace norvale
