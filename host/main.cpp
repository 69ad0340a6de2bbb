// deskhost: mode dispatch and the direct host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/log.h"
#include "app/options.h"
#include "app/process.h"
#include "app/shutdown.h"
#include "app/textutil.h"
#include "app/timing.h"
#ifndef _WIN32
#include "broker/broker.h"
#include "broker/worker.h"
#endif
#include "media/media_direct.h"
#ifndef _WIN32
#include "service/service_linux.h"
#endif
#include "session/http_server.h"
#include "session/peers.h"
#include "session/web_assets.h"
#include "transport/ice_path_log.h"
#include "transport/webrtc_gst.h"
#include "turn/turn_relay.h"
#ifndef _WIN32
#include "update/update.h"
#endif

using namespace norvale;

namespace {

#ifndef _WIN32

// The updater as the host runs it; the test build takes its data directory and installer
// command from the environment and scales its timing (NORVALE_TEST_UPDATE_TIMESCALE, or the
// session's NORVALE_TEST_TIMESCALE).
updaterSetup updaterFor() {
  updaterSetup s;
#ifdef NORVALE_TEST_HOOKS
  if (const char* d = getenv("NORVALE_TEST_UPDATE_DIR")) s.dataDir = d;
  if (const char* inst = getenv("NORVALE_TEST_INSTALLER"))
    s.installer = std::make_shared<serviceInstaller>(
        "norvale-webrtc-host", s.dataDir.empty() ? dataDir() : s.dataDir, posixCommandRunner(),
        [cmd = std::string(inst)](const std::string& path, const std::string&) {
          return std::vector<commandLine>{{cmd, path}};
        });
  // The updater's minutes may be divided further than the session's seconds.
  double k = testTimeScale();
  if (const char* u = getenv("NORVALE_TEST_UPDATE_TIMESCALE")) k = std::max(1.0, atof(u));
  for (auto* d : {&s.timing.firstCheck, &s.timing.every, &s.timing.installWatchdog}) *d = scaled(*d, k);
#endif
  return s;
}
#endif

int runDirect(const std::string& prog, const std::vector<std::string>& args) {
  options o;
  flagSet fs(prog);
  registerDirectFlags(fs, o);
  fs.parseOrExit(args);

  const char* envToken = getenv("NORVALE_HOST_TOKEN");
  if (!fs.wasSet("token") && envToken && *envToken) o.token = envToken;
  if (!parseCCMode(o.ccFlag, o.cc)) {
    logLine("norvale-webrtc-host: unknown --cc " + quoteStr(o.ccFlag) + ", using \"off\"");
    o.cc = ccMode::off;
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    logLine("norvale-webrtc-host: --tls-cert and --tls-key go together");
    return 2;
  }
  logLine(std::string("norvale-webrtc-host: version ") + hostVersion);

  blockStopSignals();

#ifdef NORVALE_TEST_HOOKS
  if (const char* k = getenv("NORVALE_TEST_TIMESCALE")) setTestTimeScale(atof(k));
#endif

  std::string err;
  if (!gstWebRTCInit(err)) {
    logLine("norvale-webrtc-host: WebRTC engine: " + err);
    return 1;
  }

  peerGroup group("norvale-webrtc-host", o, newMacMedia, newGstPeerConnection);
  group.timing.disconnectGrace = scaled(group.timing.disconnectGrace);

  const char* app = getenv("NORVALE_HOST_APP");
#ifdef _WIN32
  // The updater downloads with libcurl, which the Windows build does not have yet.
  if (app && std::string(app) == "1") logLine("norvale-webrtc-host: updates are not available in this Windows build");
#else
  std::shared_ptr<update::hostUpdater> updater;
  if (app && std::string(app) == "1") updater = startUpdater(group, o.updateURL, updaterFor());
#endif
  auto relay = startTURNRelay(o.turnPort, o.token);
  setICERelayPortCheck(turnRelayPortInUse);

  signalServer server(group, o.listen);
  if (o.webClient) server.serveFiles(webClientFiles(), webClientPolicy);
  std::string scheme = "http://";
  if (!o.tlsCert.empty()) {
    if (std::string e = server.useTLS(o.tlsCert, o.tlsKey); !e.empty()) {
      logLine("norvale-webrtc-host: TLS: " + e);
      return 1;
    }
    scheme = "https://";
  }
  // A failing server ends the host: the serving task records it and wakes the wait below.
  std::atomic<bool> serveFailed{false};
  std::jthread serving([&] {
    logLine("norvale-webrtc-host: signaling on " + scheme + o.listen + offerPath +
            " (token=" + (o.token.empty() ? "false" : "true") + ")");
    if (o.webClient) logLine("norvale-webrtc-host: viewer page on " + scheme + o.listen + "/");
    logTailnetAddresses(o.listen);
    std::string e = server.bind();
    if (e.empty()) e = server.serve();
    if (!e.empty()) {
      logLine("norvale-webrtc-host: HTTP server: " + e);
      serveFailed = true;
      raiseStopSignal();
    }
  });

  waitStopSignal();
  if (!serveFailed) logLine("norvale-webrtc-host: shutting down");
  shutdownSteps steps;
  // Replies in flight get the 3 s.
  steps.stopAccepting = [&] { server.shutdown(std::chrono::seconds(3)); };
  steps.closePeers = [&] { group.close("host shutdown"); };
  // The direct backend closes with the last peer, in the step before.
  steps.stopServices = [&] {
#ifndef _WIN32
    if (updater) updater->close();
#endif
    if (relay) relay->Close();
  };
  steps.join = [&] {
    serving.join();
    gstWebRTCDrain(std::chrono::seconds(3));
  };
  runShutdown(steps, "norvale-webrtc-host: ", shutdownLimit, serveFailed ? 1 : 0);
  fflush(stderr);
  return serveFailed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  setUpdateUserAgent(hostUserAgent());
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string first = args.empty() ? "" : args[0];
  if (first == "--version" || first == "-version") {
    printf("deskhost %s\n", hostVersion);
    return 0;
  }
#ifdef _WIN32
  // deskhost.exe is the direct host: the Windows service, its broker and worker, and the
  // updater have units of their own that this program does not link yet.
  if (first == "service" || first == "worker" || first == "broker" || first == "update") {
    fprintf(stderr, "deskhost: %s is not available in this Windows build\n", quoteStr(first).c_str());
    return 2;
  }
#else
  if (int code = 0; runUpdateCommand(args, code)) return code;
  if (first == "service") return runServiceCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  if (first == "worker") return runWorker(argv[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (first == "broker") return runBroker(argv[0], std::vector<std::string>(args.begin() + 1, args.end()));
#endif
  return runDirect(argv[0], args);
}
