// The relay's TCP stream reader and message handler on arbitrary bytes: frames never run
// past what was read, and every frame is handled (with an allocation in place, so the
// relaying paths run too) without a crash or a read past the buffer. The first byte picks
// how many bytes each read hands out; the second whether the session holds an allocation.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "turn/turn_relay.h"
#include "turn/turn_server.h"

namespace {
struct nullRelay : norvale::relaySocket {
  int port() const override { return 50000; }
  void sendTo(const sockaddr_in&, const uint8_t*, size_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = static_cast<size_t>(data[0] % 32) + 1;
  bool allocated = data[1] & 1;
  data += 2;
  size -= 2;
  static norvale::turnServer& server = *[] {
    norvale::turnServerConfig cfg;
    cfg.key = norvale::turnLongTermKey("norvale", "norvale", "quiver-basil");
    cfg.isOwnAddress = [](const in_addr&) { return true; };
    cfg.maxAllocations = 1 << 30;
    return new norvale::turnServer(
        cfg, [](std::string&) -> std::unique_ptr<norvale::relaySocket> { return std::make_unique<nullRelay>(); },
        std::make_shared<norvale::turnLogger>("fuzz", std::make_shared<norvale::logLimiter>()));
  }();
  sockaddr_in client{};
  client.sin_family = AF_INET;
  auto s = server.open(client);
  auto now = norvale::turnClock::now();
  if (allocated) {
    // As if allocated with a permission and a channel towards 198.18.0.1:5000.
    s.alloc = std::make_unique<norvale::turnAllocation>();
    s.alloc->sock = std::make_unique<nullRelay>();
    s.alloc->expires = now + std::chrono::seconds(600);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0xC6120001);
    peer.sin_port = htons(5000);
    s.alloc->permissions[peer.sin_addr.s_addr] = now + std::chrono::seconds(300);
    s.alloc->channels[0x4000] = {peer, now + std::chrono::seconds(600)};
  }
  norvale::turnFrameReader reader;
  std::vector<uint8_t> frame;
  std::string out;
  size_t fed = 0, taken = 0;
  bool open = true;
  while (open && fed < size) {
    size_t k = std::min(chunk, size - fed);
    reader.feed(data + fed, k);
    fed += k;
    for (;;) {
      std::string err;
      auto kind = reader.next(frame, err);
      if (kind == norvale::turnFrameReader::kind::none) break;
      if (kind == norvale::turnFrameReader::kind::error) {
        if (err.empty()) abort();
        open = false;
        break;
      }
      taken += frame.size();
      if (taken > fed) abort();
      out.clear();
      if (!server.handleFrame(s, kind, frame, now, out)) open = false;
      // The same bytes as a datagram from the peer.
      sockaddr_in peer{};
      peer.sin_family = AF_INET;
      peer.sin_addr.s_addr = htonl(0xC6120001);
      peer.sin_port = htons(5000);
      server.fromPeer(s, peer, frame.data(), frame.size(), now, out);
    }
  }
  if (open && reader.pending() > size) abort();
  // The allocation put in place above was never counted by the server.
  if (allocated) s.alloc.reset();
  server.close(s);
  return 0;
}
