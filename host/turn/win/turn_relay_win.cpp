// The embedded TURN relay in the Windows build: its TCP and UDP loops are written against
// POSIX sockets and poll, so deskhost.exe starts without it and says so when it was asked
// for one. Devices then reach the host directly or through a TURN server of their own.
#include "app/log.h"
#include "turn/turn_relay.h"

namespace norvale {

bool turnRelayPortInUse(int) { return false; }
size_t turnRelayPortCount() { return 0; }

turnRelay::~turnRelay() { Close(); }
void turnRelay::Close() {}
size_t turnRelay::connections() { return 0; }

std::unique_ptr<turnRelay> startTURNRelay(int port, const std::string&, const turnRelaySettings&) {
  if (port > 0) logLine("norvale-turn: the embedded TURN relay is not available in this Windows build; not started");
  return nullptr;
}

}  // namespace norvale
