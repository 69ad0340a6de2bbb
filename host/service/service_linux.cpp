#include "service/service_linux.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/log.h"
#include "app/process.h"
#include "app/shutdown.h"
#include "app/timing.h"
#include "broker/broker.h"
#include "broker/worker_manager.h"
#include "service/sdbus_linux.h"
#include "service/session_change.h"
#include "service/session_follow.h"
#include "service/session_launcher_linux.h"
#include "service/session_linux.h"
#include "session/http_server.h"
#include "session/peers.h"
#include "transport/ice_path_log.h"
#include "transport/webrtc_gst.h"
#include "turn/turn_relay.h"
#include "update/update.h"

namespace norvale {

// ---- systemd registration ----

std::string unitDir() {
  const char* d = getenv("NORVALE_SYSTEMD_UNIT_DIR");
  return d && *d ? d : "/etc/systemd/system";
}

namespace {

// The executable of an ExecStart line: quoted, with systemd's specifier character doubled
// so that the path is taken as it stands (variables are not expanded in the executable).
std::string unitWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string unitPath() { return unitDir() + "/" + unitFileName; }

constexpr const char* sd1 = "org.freedesktop.systemd1";
constexpr const char* sd1Path = "/org/freedesktop/systemd1";
constexpr const char* sd1Manager = "org.freedesktop.systemd1.Manager";

class systemdManager : public serviceManager {
 public:
  explicit systemdManager(sdBusPtr b) : bus_(std::move(b)) {}

  std::string installed(bool& yes) override {
    struct stat st;
    yes = stat(unitPath().c_str(), &st) == 0;
    return "";
  }

  std::string create(const std::string& exe) override {
    std::error_code ec;
    std::filesystem::create_directories(unitDir(), ec);
    std::string path = unitPath();
    {
      std::ofstream f(path, std::ios::trunc);
      f << unitFileText(exe);
      if (!f.flush()) return "write " + path + ": " + strerror(errno);
    }
    chmod(path.c_str(), 0644);
    if (std::string e = call("Reload", nullptr, ""); !e.empty()) return e;
    busError e;
    busMessage reply;
    int r = sd_bus_call_method(bus_.get(), sd1, sd1Path, sd1Manager, "EnableUnitFiles", &e.e, &reply.m, "asbb", 1,
                               unitFileName, 0, 1);
    if (r < 0) return "EnableUnitFiles: " + busErrorText(&e.e, r);
    return "";
  }

  std::string remove() override {
    busError e;
    busMessage reply;
    int r = sd_bus_call_method(bus_.get(), sd1, sd1Path, sd1Manager, "DisableUnitFiles", &e.e, &reply.m, "asb", 1,
                               unitFileName, 0);
    if (r < 0) return "DisableUnitFiles: " + busErrorText(&e.e, r);
    if (unlink(unitPath().c_str()) != 0 && errno != ENOENT) return "remove " + unitPath() + ": " + strerror(errno);
    return call("Reload", nullptr, "");
  }

  std::string start() override { return call("StartUnit", nullptr, "ss", unitFileName, "replace"); }
  std::string stop() override { return call("StopUnit", nullptr, "ss", unitFileName, "replace"); }

  std::string query(int& state, int& pid) override {
    busMessage reply;
    if (std::string e = call("LoadUnit", &reply.m, "s", unitFileName); !e.empty()) return e;
    const char* p = nullptr;
    int r = sd_bus_message_read(reply.m, "o", &p);
    if (r < 0) return "LoadUnit: " + busErrorText(nullptr, r);
    std::string path = p;
    std::string active, sub;
    for (auto [name, out] : {std::pair<const char*, std::string*>{"ActiveState", &active}, {"SubState", &sub}}) {
      busError e;
      char* s = nullptr;
      r = sd_bus_get_property_string(bus_.get(), sd1, path.c_str(), "org.freedesktop.systemd1.Unit", name, &e.e, &s);
      if (r < 0) return std::string(name) + ": " + busErrorText(&e.e, r);
      *out = s;
      free(s);
    }
    state = stateNumber(active, sub);
    uint32_t mainPid = 0;
    busError e;
    if (sd_bus_get_property_trivial(bus_.get(), sd1, path.c_str(), "org.freedesktop.systemd1.Service", "MainPID", &e.e,
                                    'u', &mainPid) < 0)
      mainPid = 0;  // a unit that never ran may not carry the service's properties yet
    pid = state == 1 ? 0 : static_cast<int>(mainPid);
    return "";
  }

  // Restart=on-failure with its delay is part of the unit itself.
  std::string setRecovery() override { return ""; }

  static int stateNumber(const std::string& active, const std::string& sub) {
    if (active == "active" || active == "reloading") return 4;
    // Waiting out RestartSec after a failure: no process runs until the restart.
    if (active == "activating" && sub == "auto-restart") return 1;
    if (active == "activating") return 2;
    if (active == "deactivating") return 3;
    if (active == "inactive" || active == "failed") return 1;
    return 0;
  }

 private:
  template <typename... A>
  std::string call(const char* method, sd_bus_message** reply, const char* sig, A... a) {
    busError e;
    busMessage own;
    int r = sd_bus_call_method(bus_.get(), sd1, sd1Path, sd1Manager, method, &e.e, reply ? reply : &own.m, sig, a...);
    if (r < 0) return std::string(method) + ": " + busErrorText(&e.e, r);
    return "";
  }

  sdBusPtr bus_;
};

// ---- nftables ----

constexpr const char* nftTable = "norvale_webrtc_host";

std::string nftProgram() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string runNft(const std::string& nft, std::vector<std::string> words, std::string* out = nullptr) {
  words.insert(words.begin(), nft);
  std::string o, err;
  if (!runCollect(words, 1 << 20, std::chrono::seconds(10), o, err)) {
    std::string text;
    for (size_t i = 1; i < words.size(); i++) text += (i > 1 ? " " : "") + words[i];
    return "nft " + text + ": " + err;
  }
  if (out) *out = o;
  return "";
}

int listenPort(const std::string& listen) {
  size_t c = listen.rfind(':');
  std::string p = c == std::string::npos ? listen : listen.substr(c + 1);
  return p.empty() || p.find_first_not_of("0123456789") != std::string::npos ? 0 : atoi(p.c_str());
}

class nftRule : public firewall {
 public:
  std::string add(const std::string&, const setupOptions& o) override {
    std::string nft = nftProgram(), tables;
    if (nft.empty() || !runNft(nft, {"list", "tables"}, &tables).empty()) {
      svcLog("[setup] firewall: nftables is not active; no rule needed");
      return "";
    }
    // With no table of anyone else's, nothing filters and nothing needs opening.
    std::istringstream in(tables);
    bool others = false;
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line.find(nftTable) == std::string::npos) others = true;
    if (!others) {
      svcLog("[setup] firewall: nftables has no rules; no rule needed");
      return "";
    }
    std::string tcp = std::to_string(listenPort(o.listen));
    if (o.turnPort > 0) tcp += ", " + std::to_string(o.turnPort);
    std::string udp = "32768-60999";
    std::ifstream r("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    if (r >> lo >> hi && lo > 0 && hi >= lo) udp = std::to_string(lo) + "-" + std::to_string(hi);
    remove();
    for (auto& cmd : std::vector<std::vector<std::string>>{
             {"add", "table", "inet", nftTable},
             {"add", "chain", "inet", nftTable, "input", "{", "type", "filter", "hook", "input", "priority", "filter",
              ";", "policy", "accept", ";", "}"},
             {"add", "rule", "inet", nftTable, "input", "tcp", "dport", "{", tcp, "}", "accept"},
             {"add", "rule", "inet", nftTable, "input", "udp", "dport", udp, "accept"}})
      if (std::string e = runNft(nft, cmd); !e.empty()) return e;
    svcLog("[setup] firewall: nftables table %s accepts TCP %s and UDP %s", nftTable, tcp.c_str(), udp.c_str());
    return "";
  }

  std::string remove() override {
    std::string nft = nftProgram();
    if (nft.empty()) return "";
    return runNft(nft, {"delete", "table", "inet", nftTable});
  }
};

}  // namespace

std::string unitFileText(const std::string& exe) {
  return std::string("# ") + serviceDisplayName +
         ": hosts the broker and starts the capture and input worker in the active\n"
         "# graphical session, following logins, logouts and user switches.\n"
         "[Unit]\n"
         "Description=" +
         serviceDisplayName +
         "\n"
         "After=network-online.target systemd-logind.service\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         unitWord(exe) +
         " service run\n"
         "StateDirectory=norvale/webrtc-host\n"
         "StateDirectoryMode=0700\n"
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "TimeoutStopSec=20s\n"
         "# Sandboxing: the service runs the worker as the session's user (setuid, which is no\n"
         "# privilege gain), reads logind over D-Bus and the session leader's environment, reaches\n"
         "# the X and sound sockets (under /tmp and /run/user, so no private /tmp) and writes only\n"
         "# its state and cache directories. The worker and its children share these limits.\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_SYS_PTRACE CAP_DAC_READ_SEARCH "
         "CAP_NET_BIND_SERVICE\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "PrivateMounts=yes\n"
         "CacheDirectory=norvale/webrtc-host\n"
         "CacheDirectoryMode=0700\n"
         "Environment=GST_REGISTRY=%C/norvale/webrtc-host/gstreamer-registry.bin\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "SystemCallArchitectures=native\n"
         "UMask=0077\n"
         "MemoryMax=2G\n"
         "TasksMax=2048\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<serviceManager> connectSystemd(std::string& err) {
  sdBusPtr b = openSystemBus(err);
  if (!b) {
    err = "systemd is not reachable (" + err + ")";
    return nullptr;
  }
  busError e;
  busMessage reply;
  int r = sd_bus_call_method(b.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", &e.e, &reply.m, "s", sd1);
  if (r < 0) {
    err = "systemd is not running (" + busErrorText(&e.e, r) + ")";
    return nullptr;
  }
  return std::make_unique<systemdManager>(std::move(b));
}

std::shared_ptr<firewall> nftFirewall() { return std::make_shared<nftRule>(); }

serviceEnv linuxServiceEnv() {
  serviceEnv env;
  env.connect = connectSystemd;
  env.fw = nftFirewall();
  if (!executablePath(env.exe, env.exeErr)) env.exe.clear();
  env.run = runService;
  env.sessionUsersCanRun = [](const std::vector<std::string>& paths) { return sessionUsersCanRun(paths); };
  return env;
}

int runServiceCommand(const std::vector<std::string>& args) {
  serviceEnv env = linuxServiceEnv();
  std::string out, err;
  int rc = serviceCommand(args, env, out, err);
  std::cout << out << std::flush;
  std::cerr << err << std::flush;
  return rc;
}

// ---- the service runtime ----

namespace {

void slog(const std::string& s) { logLine("norvale-broker: " + s); }

void logLogindSessions(const std::string& context) {
  std::vector<logindSession> list;
  if (std::string e = logindListSessions(list); !e.empty()) {
    svcLog("[diag] %s: ListSessions failed: %s", context.c_str(), e.c_str());
    return;
  }
  std::string active;
  (void)logindActiveSession(active);  // a failed read leaves "" in the line
  svcLog("[diag] %s: activeConsole=%s sessions=%zu", context.c_str(), active.c_str(), list.size());
  for (const auto& s : list)
    svcLog("[diag]   id=%s state=%s seat=%s user=%s class=%s display=%s%s", s.id.c_str(), s.state.c_str(),
           quoteStr(s.seat).c_str(), quoteStr(s.user).c_str(), s.cls.c_str(), quoteStr(s.display).c_str(),
           !active.empty() && s.id == active ? " <== activeConsole" : "");
}

// Follows seat0's active session: the first one becomes the worker manager's target, each
// later change moves the worker there while the peers stay up. The manager keeps a target
// it has not reached and tries it again with a back-off; any later change
// starts a worker there even when none is current.
void superviseBroker(broker& b, sessionNumbers& numbers, sessionChangeSignal& changes) {
  consoleFollower f;
  f.activeSession = [](std::string& active) { return logindActiveSession(active); };
  f.number = [&numbers](const std::string& s) { return numbers.number(s); };
  f.setTarget = [&b](uint32_t n) { b.wm->setTarget(n); };
  f.runsIn = [&b](uint32_t n) { return b.wm->runsIn(n); };
  f.changed = [&b](uint32_t n) { b.onConsoleSessionChanged(n); };
  f.logSessions = logLogindSessions;
  f.log = slog;
  followConsoleSession(f, changes);
}

}  // namespace

int runService(const std::vector<std::string>&) {
  std::string exe, err;
  if (!executablePath(exe, err)) {
    svcLog("executable path: %s", err.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dataDir(), ec);
  chmod(dataDir().c_str(), 0700);
  // The log goes to agent.log, kept below its size limit (the workers append to it too).
  (void)logToFile(agentLogPath());

  blockStopSignals();

  if (!gstWebRTCInit(err)) {
    svcLog("WebRTC engine: %s", err.c_str());
    return 1;
  }

  std::vector<std::string> ignored;
  options o = normalizeCC(agentOptions(loadAgentArgs(), ignored));
  for (const auto& w : ignored) svcLog("agent args: unknown flag %s ignored", quoteStr(w).c_str());
  auto numbers = std::make_shared<sessionNumbers>();
  auto launcher = std::make_shared<sessionWorkerLauncher>(exe, workerArgsFromOpts(o), agentLogPath(), numbers);
  broker b(launcher, o, newGstPeerConnection);
  b.group->timing.disconnectGrace = scaled(b.group->timing.disconnectGrace);
  auto relay = startTURNRelay(o.turnPort, o.token);
  setICERelayPortCheck(turnRelayPortInUse);

  // Under systemd (Type=notify) the manager passes its socket; from a terminal there is none.
  bool managed = getenv("NOTIFY_SOCKET") != nullptr;
  std::shared_ptr<update::hostUpdater> updater;
  if (managed) {
    slog(std::string("version ") + hostVersion);
    updater = startUpdater(*b.group, o.updateURL);
  } else {
    slog("running broker in console (debug) mode");
  }

  signalServer server(*b.group, o.listen);
  std::jthread serving([&] {
    slog("broker signaling on " + o.listen + offerPath + " (token=" + (o.token.empty() ? "false" : "true") + ")");
    std::string e = server.bind();
    if (e.empty()) e = server.serve();
    if (!e.empty()) slog("broker HTTP server: " + e);  // the service keeps running without signalling
  });

  sessionChangeSignal changes;
  logindWatcher watcher([&changes](const std::string& what) {
    svcLog("[diag] session-change %s", what.c_str());
    logLogindSessions("on " + what);
    changes.notify();
  });
  std::jthread supervisor([&] { superviseBroker(b, *numbers, changes); });
  sd_notify(0, "READY=1");

  waitStopSignal();
  sd_notify(0, "STOPPING=1");
  slog("shutting down");
  shutdownSteps steps = shutdownFor(b, server, serving, relay.get(), updater.get());
  // Session changes start workers too: the watcher and its follower stop with the server.
  steps.stopAccepting = [&, serverStop = std::move(steps.stopAccepting)] {
    watcher.close();
    changes.close();
    supervisor.join();
    serverStop();
  };
  runShutdown(steps, "norvale-broker: ", shutdownLimit, 0);
  fflush(stderr);
  return 0;
}

}  // namespace norvale
