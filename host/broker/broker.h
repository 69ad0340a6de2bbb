// The broker: the network half of the host. It serves signalling and owns the peer group,
// and feeds the shared tracks from a worker process that does the desktop work.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "app/shutdown.h"
#include "transport/webrtc.h"

namespace norvale {

namespace update {
class hostUpdater;
}
class peerGroup;
class signalServer;
class turnRelay;
class workerLauncher;
class workerManager;

// The running program's own path, for starting it again as the worker. False with err.
bool executablePath(std::string& path, std::string& err);

// "deskhost broker …": args are the words after the mode word.
int runBroker(const std::string& prog, const std::vector<std::string>& args);

// Reads the --cc text into the congestion-control mode: a text other than "off" and "gcc"
// becomes off (logged); gcc turns the encoder announcement off.
options normalizeCC(options o);
// The broker flags of a saved argument list: silent, and what parsed before an error stays.
options parseBrokerOptions(const std::vector<std::string>& words);
// The worker's arguments after the mode word.
std::vector<std::string> workerArgsFromOpts(const options& o);

class broker {
 public:
  // The peer group's connections come from newPC (the WebRTC engine, or a fake in tests).
  broker(std::shared_ptr<workerLauncher> launcher, const options& o, pcFactory newPC);
  ~broker();

  // Moves the worker to another console session: devices get a switching notice and the
  // worker is relaunched (nothing happens when none runs).
  void onConsoleSessionChanged(uint32_t session);
  // Closes every peer with "broker shutdown", then stops the worker and waits for it.
  void close();

  const options opts;
  std::shared_ptr<workerManager> wm;
  std::unique_ptr<peerGroup> group;
};

// The shutdown of a broker that serves on server from the task serving: the steps of
// runShutdown, with the relay and the updater where there are ones.
shutdownSteps shutdownFor(broker& b, signalServer& server, std::jthread& serving, turnRelay* relay,
                          update::hostUpdater* updater);

}  // namespace norvale
