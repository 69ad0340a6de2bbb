// The TURN server proper (RFC 5766 over TCP, RFC 6062 framing): long-term credentials
// with a realm and per-connection nonces, one UDP allocation per connection with its
// permissions and channel bindings, Send/Data indications and ChannelData. STUN messages
// are parsed, built and authenticated with libnice's STUN library.
//
// The server is free of I/O: the connection task hands it the frames it read and the
// datagrams the relay socket received, and writes back what it returns. Time is always
// passed in, so lifetimes can be tested with a clock that is advanced by hand.
//
// The relay exists so that devices on the host's subnet reach the host's own ICE
// candidates; permissions and channels are therefore granted only towards this host's
// own interface addresses, and allocations are bounded per connection and in total.
#pragma once
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "turn/turn_relay_log.h"

namespace norvale {

using turnClock = std::chrono::steady_clock;

// A relay's UDP socket, as the server sees it.
class relaySocket {
 public:
  virtual ~relaySocket() = default;
  virtual int port() const = 0;
  // The socket to poll for datagrams from peers; -1 when there is none.
  virtual int fd() const { return -1; }
  virtual void sendTo(const sockaddr_in& peer, const uint8_t* data, size_t n) = 0;
};
using relayAllocatorFn = std::function<std::unique_ptr<relaySocket>(std::string& err)>;

// The frames of a TURN TCP stream: STUN messages and ChannelData messages, the latter
// padded to a multiple of four bytes.
class turnFrameReader {
 public:
  enum class kind { none, stun, channelData, error };
  static constexpr size_t maxStunMessage = 65536 + 20;
  void feed(const uint8_t* data, size_t n);
  // The next complete frame (ChannelData without its padding); none when more bytes are
  // needed; error when the stream can not be a TURN stream (the connection is closed).
  kind next(std::vector<uint8_t>& frame, std::string& err);
  // Bytes of an incomplete frame left in the buffer.
  size_t pending() const { return buf_.size() - off_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

struct turnServerConfig {
  std::string realm = "norvale";
  std::string user = "norvale";
  std::array<uint8_t, 16> key{};  // MD5(user ":" realm ":" password)
  in_addr relayIP{};
  // Whether a peer address is one of this host's own interface addresses.
  std::function<bool(const in_addr&)> isOwnAddress;
  int maxAllocations = 64;
  int maxAllocationsPerAddress = 16;  // per client IP address
  std::chrono::seconds nonceLifetime{3600};
};

constexpr std::chrono::seconds turnDefaultLifetime{600};
constexpr std::chrono::seconds turnMaxLifetime{3600};
constexpr std::chrono::seconds turnPermissionLifetime{300};
constexpr std::chrono::seconds turnChannelLifetime{600};

struct turnAllocation {
  std::unique_ptr<relaySocket> sock;
  turnClock::time_point expires;
  std::map<uint32_t, turnClock::time_point> permissions;  // peer IPv4 (network order)
  struct channel {
    sockaddr_in peer{};
    turnClock::time_point expires;
  };
  std::map<uint16_t, channel> channels;
};

// The state of one TCP connection.
struct turnSession {
  sockaddr_in client{};
  std::string nonce;
  turnClock::time_point nonceIssued;
  std::unique_ptr<turnAllocation> alloc;
  // A well-formed STUN message arrived (authenticated or not).
  bool greeted = false;
};

// Where the attributes of a STUN message end for everything that reads them: after
// MESSAGE-INTEGRITY when there is one (what follows it is not signed). False when the
// message has a MESSAGE-INTEGRITY that is not 20 bytes long or is followed by anything but
// one FINGERPRINT: such a message is refused before the STUN library looks at it.
bool stunSignedLayout(const uint8_t* msg, size_t n, size_t& end);

class turnServer {
 public:
  turnServer(turnServerConfig cfg, relayAllocatorFn allocate, std::shared_ptr<turnLogger> log);
  ~turnServer();

  turnSession open(const sockaddr_in& client) const;
  // One frame from the client; what to write back is appended to `out`. False when the
  // connection must be closed.
  bool handleFrame(turnSession& s, turnFrameReader::kind k, const std::vector<uint8_t>& frame,
                   turnClock::time_point now, std::string& out);
  // A datagram the session's relay socket received from `peer`.
  void fromPeer(turnSession& s, const sockaddr_in& peer, const uint8_t* data, size_t n, turnClock::time_point now,
                std::string& out);
  // Drops what has expired at `now`: permissions, channels, the allocation itself.
  void expire(turnSession& s, turnClock::time_point now);
  // The connection is gone: its allocation is released.
  void close(turnSession& s);
  // The earliest time expire() has something to do, or max.
  static turnClock::time_point nextExpiry(const turnSession& s);

  int allocations() const { return allocations_.load(); }
  int allocationsFrom(const in_addr& client) const;

 private:
  struct impl;
  struct exchange;
  void release(turnSession& s);
  bool handleStun(turnSession& s, const std::vector<uint8_t>& msg, turnClock::time_point now, std::string& out);
  // The message's layout and the STUN library's checks; false when it has been answered
  // or dropped.
  bool validate(exchange& x);
  // validate, then the long-term credential; false when the request has been answered.
  bool authenticate(exchange& x);
  void onSend(exchange& x);
  void onAllocate(exchange& x);
  void onRefresh(exchange& x);
  void onCreatePermission(exchange& x);
  void onChannelBind(exchange& x);
  // The peer addresses of a request towards this host; false when answered with an error.
  bool requestPeers(exchange& x, std::vector<sockaddr_in>& peers);
  // Counts one allocation for the client against both bounds; false (logged) when full.
  bool reserveAllocation(const sockaddr_in& client);
  void unreserveAllocation(const sockaddr_in& client);
  void handleChannelData(turnSession& s, const std::vector<uint8_t>& frame, turnClock::time_point now);

  turnServerConfig cfg_;
  relayAllocatorFn allocate_;
  std::shared_ptr<turnLogger> log_;
  std::unique_ptr<impl> impl_;
  std::atomic<int> allocations_{0};
  mutable std::mutex mu_;               // guards perAddress_
  std::map<uint32_t, int> perAddress_;  // allocations by client IPv4 (network order)
};

}  // namespace norvale
