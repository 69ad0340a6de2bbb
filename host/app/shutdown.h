// The one order in which a serving host process (the direct host, the broker, the
// service) stops, and the watchdog that ends a shutdown that hangs.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace norvale {

// The steps of a shutdown, each optional, run in this order:
//   1. stopAccepting — no new requests: the signalling server stops taking connections
//      (the replies in flight get their deadline), and watchers that start work stop;
//   2. closePeers    — every peer closed with the mode's teardown reason;
//   3. closeMedia    — the media backend's owner closes (the worker manager stops its
//                      worker);
//   4. stopServices  — the TURN relay and the updater stop;
//   5. join          — the serving task and every other task of the process are joined
//                      and the WebRTC engine drained.
// After the last step no task of the process runs and main can return.
struct shutdownSteps {
  std::function<void()> stopAccepting;
  std::function<void()> closePeers;
  std::function<void()> closeMedia;
  std::function<void()> stopServices;
  std::function<void()> join;
};

// Runs the steps in order. A shutdown that has not finished after limit is a fault that
// no owner can undo (a task stuck in a system call): the watchdog logs logTag + "shutdown
// did not finish within %s; exiting" and ends the process with exitCode. It is the one
// place where the process ends without joining its tasks.
void runShutdown(const shutdownSteps& steps, const std::string& logTag, std::chrono::milliseconds limit, int exitCode);

// How long a shutdown may take: the HTTP server's 3 s, the worker's 2 s before it is
// killed, the engine's 3 s drain, and room to spare.
inline constexpr std::chrono::milliseconds shutdownLimit{15000};

}  // namespace norvale
