#include "broker/broker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "app/process.h"
#include "app/shutdown.h"
#include "app/textutil.h"
#include "app/timing.h"
#include "broker/broker_media.h"
#include "broker/worker_manager.h"
#include "session/http_server.h"
#include "session/peers.h"
#include "transport/ice_path_log.h"
#include "transport/webrtc_gst.h"
#include "turn/turn_relay.h"
#include "update/update.h"

namespace norvale {

namespace {

constexpr const char* tagPrefix = "norvale-broker: ";

void blog(const std::string& s) { logLine(tagPrefix + s); }

}  // namespace

bool executablePath(std::string& path, std::string& err) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    err = std::string("readlink /proc/self/exe: ") + strerror(errno);
    return false;
  }
  path.assign(buf, static_cast<size_t>(n));
  return true;
}

broker::broker(std::shared_ptr<workerLauncher> launcher, const options& o, pcFactory newPC)
    : opts(normalizeCC(o)), wm(std::make_shared<workerManager>(std::move(launcher))) {
  auto manager = wm;
  group = std::make_unique<peerGroup>(
      "norvale-broker", opts, [manager](mediaGroup& g, std::string& err) { return newBrokerMedia(g, manager, err); },
      std::move(newPC));
}

broker::~broker() = default;

void broker::onConsoleSessionChanged(uint32_t session) {
  auto m = std::dynamic_pointer_cast<brokerMedia>(group->currentMedia());
  switch (wm->moveTo(session)) {
    case workerManager::moveOutcome::launching:
      if (m) m->notifySwitching(true);
      break;
    case workerManager::moveOutcome::staying:
      // Back in the session the worker runs in, it stays: the switch an earlier move
      // announced (to a session whose worker never came) is over.
      if (m) m->notifySwitching(false);
      break;
    case workerManager::moveOutcome::waiting:
      break;
  }
}

void broker::close() {
  group->close("broker shutdown");
  wm->close();
}

int runBroker(const std::string&, const std::vector<std::string>& args) {
  options o;
  flagSet fs("broker");
  registerBrokerFlags(fs, o);
  fs.parseOrExit(args);

  blockStopSignals();

  std::string exe, err;
  if (!executablePath(exe, err)) {
    blog("executable path lookup failed: " + err);
    return 1;
  }
  if (!gstWebRTCInit(err)) {
    blog("WebRTC engine: " + err);
    return 1;
  }
  options norm = normalizeCC(o);
  auto launcher = std::make_shared<localWorkerLauncher>(exe, workerArgsFromOpts(norm));
  broker b(launcher, norm, newGstPeerConnection);
  b.group->timing.disconnectGrace = scaled(b.group->timing.disconnectGrace);
  auto relay = startTURNRelay(o.turnPort, o.token);
  setICERelayPortCheck(turnRelayPortInUse);

  signalServer server(*b.group, o.listen);
  server.route("/debug/relaunch", [&b] {
    blog("[debug] manual relaunch requested");
    b.onConsoleSessionChanged(0);
    return std::string("relaunched\n");
  });
  // A failing server ends the broker: the serving task records it and wakes the wait below.
  std::atomic<bool> serveFailed{false};
  std::jthread serving([&] {
    blog(std::string("signaling on http://") + o.listen + offerPath +
         " (token=" + (o.token.empty() ? "false" : "true") + ")");
    logTailnetAddresses(o.listen);
    std::string e = server.bind();
    if (e.empty()) e = server.serve();
    if (!e.empty()) {
      blog("HTTP server: " + e);
      serveFailed = true;
      raiseStopSignal();
    }
  });

  waitStopSignal();
  if (!serveFailed) blog("shutting down");
  runShutdown(shutdownFor(b, server, serving, relay.get(), nullptr), tagPrefix, shutdownLimit, serveFailed ? 1 : 0);
  fflush(stderr);
  return serveFailed ? 1 : 0;
}

shutdownSteps shutdownFor(broker& b, signalServer& server, std::jthread& serving, turnRelay* relay,
                          update::hostUpdater* updater) {
  shutdownSteps s;
  // Replies in flight get the 3 s.
  s.stopAccepting = [&server] { server.shutdown(std::chrono::seconds(3)); };
  s.closePeers = [&b] { b.group->close("broker shutdown"); };
  // The worker gets BYE and the end of its input, and is killed if it has not ended 2 s later.
  s.closeMedia = [&b] { b.wm->close(); };
  s.stopServices = [relay, updater] {
    if (updater) updater->close();
    if (relay) relay->Close();
  };
  s.join = [&serving] {
    if (serving.joinable()) serving.join();
    gstWebRTCDrain(std::chrono::seconds(3));
  };
  return s;
}

}  // namespace norvale
