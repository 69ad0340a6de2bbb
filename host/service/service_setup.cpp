#include "service/service_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/flags.h"
#include "app/log.h"
#include "app/process.h"
#include "app/textutil.h"
#include "broker/broker.h"
#include "media/capture_args.h"

namespace norvale {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Creates the directory and its parents; the last one ends up 0700.
std::string makeDataDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "mkdir " + dir + ": " + ec.message();
  if (chmod(dir.c_str(), 0700) != 0) return errnoText("chmod " + dir);
  return "";
}

std::string svcStamp() {
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  localtime_r(&t, &tm);
  long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  return buf;
}

bool fileExists(const std::string& path, std::string& err) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  err = errnoText("stat " + path);
  return false;
}

}  // namespace

std::string agentArgsPath() { return dataDir() + "/agent-args.txt"; }
std::string agentLogPath() { return dataDir() + "/agent.log"; }
std::string serviceLogPath() { return dataDir() + "/service.log"; }

void svcLog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  std::string msg = n >= 0 ? std::string(text, n) : std::string(fmt);
  free(text);
  if (makeDataDir(dataDir()).empty()) appendRotatedLog(serviceLogPath(), svcStamp() + " " + msg + "\n");
  logLine(msg);
}

std::string restrictToAdmins(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errnoText("stat " + path);
  if (chown(path.c_str(), 0, 0) != 0) return errnoText("chown " + path);
  if (chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return errnoText("chmod " + path);
  return "";
}

std::string saveAgentArgs(const std::vector<std::string>& args) {
  if (std::string e = makeDataDir(dataDir()); !e.empty()) return e;
  std::string text;
  for (size_t i = 0; i < args.size(); i++) text += (i ? "\n" : "") + args[i];
  // A new file beside the old one, renamed over it: the token is never readable by others,
  // not even for a moment, and a crash leaves the old file whole.
  std::string path = agentArgsPath(), tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoText("open " + tmp);
  std::string err;
  if (fchmod(fd, 0600) != 0) err = errnoText("chmod " + tmp);
  if (err.empty()) err = writeAllFd(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (err.empty() && fsync(fd) != 0) err = errnoText("fsync " + tmp);
  if (close(fd) != 0 && err.empty()) err = errnoText("close " + tmp);
  if (err.empty() && rename(tmp.c_str(), path.c_str()) != 0) err = errnoText("rename " + tmp);
  if (!err.empty()) unlink(tmp.c_str());
  return err;
}

std::vector<std::string> parseAgentArgsText(const std::string& text) {
  constexpr size_t maxLine = 64 * 1024;
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > maxLine) {
      // A line past the limit ends the reading, as a line scanner stops on a too-long
      // token; what came before stays.
      svcLog("agent args: a line of %zu bytes is longer than %zu; the rest of the file is ignored", line.size(),
             maxLine);
      break;
    }
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> loadAgentArgs() {
  std::ifstream f(agentArgsPath(), std::ios::binary);
  if (!f) {
    svcLog("no persisted agent args (%s); agent will use defaults",
           (std::string("open ") + agentArgsPath() + ": " + strerror(errno)).c_str());
    return {};
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return parseAgentArgsText(ss.str());
}

options agentOptions(const std::vector<std::string>& args, std::vector<std::string>& ignored) {
  static const std::string unknown = "flag provided but not defined: -";
  std::vector<std::string> words = args;
  for (;;) {
    options o;
    flagSet fs("broker");
    registerBrokerFlags(fs, o);
    std::string e = fs.parse(words);
    if (e.compare(0, unknown.size(), unknown) != 0) return o;
    std::string name = e.substr(unknown.size());
    size_t i = 0;
    for (; i < words.size(); i++) {
      std::string w = words[i];
      size_t dashes = w.compare(0, 2, "--") == 0 ? 2 : (w.compare(0, 1, "-") == 0 ? 1 : 0);
      if (w.substr(dashes, w.find('=') == std::string::npos ? std::string::npos : w.find('=') - dashes) == name) break;
    }
    if (i == words.size()) return o;  // not found again: keep what parsed
    ignored.push_back(words[i]);
    bool hasValue = words[i].find('=') != std::string::npos;
    words.erase(words.begin() + static_cast<long>(i));
    if (!hasValue && i < words.size() && words[i].compare(0, 1, "-") != 0)
      words.erase(words.begin() + static_cast<long>(i));
  }
}

std::vector<std::string> buildAgentArgs(const std::string& capturePath, const std::string& audioPath,
                                        const setupOptions& o) {
  std::vector<std::string> a{"--listen", o.listen};
  if (!o.token.empty()) a.insert(a.end(), {"--token", o.token});
  std::string cmd = "\"" + capturePath + "\" --backend " + o.backend + " --fps " + std::to_string(o.fps) +
                    " --bitrate " + o.bitrate + " --rc " + o.rc + " --max-width " + std::to_string(o.maxWidth);
  if (!o.idleSkip) cmd += " --idle-skip false";
  a.insert(a.end(), {"--capture", "exec", "--capture-cmd", cmd});
  if (o.audio) a.insert(a.end(), {"--audio-cmd", "\"" + audioPath + "\""});
  a.insert(a.end(), {"--cc", o.cc});
  if (!o.announceEncoder) a.push_back("--announce-encoder=false");
  if (!o.ltr) a.push_back("--ltr=false");
  if (o.turnPort != 3478) a.insert(a.end(), {"--turn-port", std::to_string(o.turnPort)});
  if (o.updateURL != defaultUpdateURL) a.push_back("--update-url=" + o.updateURL);
  if (o.logLevel != "info") a.insert(a.end(), {"--log-level", o.logLevel});
  return a;
}

setupOptions setupOptionsFromAgentArgs(const std::vector<std::string>& args) {
  setupOptions s;
  if (args.empty()) return s;
  options o = parseBrokerOptions(args);
  s.token = o.token;
  s.listen = o.listen;
  s.cc = o.ccFlag;
  s.turnPort = o.turnPort;
  s.announceEncoder = o.announceEncoder;
  s.ltr = o.ltr;
  s.updateURL = o.updateURL;
  s.logLevel = o.logLevel;
  s.audio = !trimSpace(o.audioCmd).empty();
  captureFlags cf = parseCaptureFlags(o.captureCmd);
  if (cf.fps > 0) s.fps = cf.fps;
  if (cf.maxWidth >= 0) s.maxWidth = cf.maxWidth;
  if (!cf.bitrate.empty()) s.bitrate = cf.bitrate;
  std::vector<std::string> w = splitArgs(o.captureCmd);
  bool backend = false, rc = false, idle = false;
  for (size_t i = 0; i + 1 < w.size(); i++) {
    if (w[i] == "--backend" && !backend)
      backend = true, s.backend = w[i + 1];
    else if (w[i] == "--rc" && !rc)
      rc = true, s.rc = w[i + 1];
    else if (w[i] == "--idle-skip" && !idle)
      idle = true, s.idleSkip = !(w[i + 1] == "false" || w[i + 1] == "0");
  }
  return s;
}

std::string serviceStateName(int state) {
  static const char* names[] = {"",        "stopped",          "start-pending", "stop-pending",
                                "running", "continue-pending", "pause-pending", "paused"};
  return state >= 1 && state <= 7 ? names[state] : "";
}

std::string waitServiceState(serviceManager& m, int state, std::chrono::milliseconds limit,
                             std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int now = 0, pid = 0;
    if (std::string e = m.query(now, pid); !e.empty()) return e;
    if (now == state) return "";
    if (std::chrono::steady_clock::now() >= deadline)
      return sfmt("service did not reach state %d within %s (now %d)", state, durStr(limit).c_str(), now);
    std::this_thread::sleep_for(every);
  }
}

namespace {

std::string q(const std::string& s) { return quoteStr(s); }

std::string deleteServiceIfPresent(serviceManager& m, serviceEnv& env) {
  bool yes = false;
  if (std::string e = m.installed(yes); !e.empty()) return e;
  if (!yes) return "";
  int state = 0, pid = 0;
  if (m.query(state, pid).empty() && state != 1) {
    if (std::string e = m.stop(); !e.empty()) svcLog("[setup] stop request failed: %s", e.c_str());
    if (std::string e = waitServiceState(m, 1, env.stateWait, env.pollEvery); !e.empty()) return e;
  }
  if (std::string e = m.remove(); !e.empty()) return "delete existing service: " + e;
  return "";
}

std::string installService(const std::vector<std::string>& flags, serviceEnv& env) {
  if (env.exe.empty()) return env.exeErr;
  if (std::string e = saveAgentArgs(flags); !e.empty()) return "persist agent args: " + e;
  if (std::string e = restrictToAdmins(agentArgsPath()); !e.empty())
    svcLog("[setup] warning: could not restrict %s: %s", agentArgsPath().c_str(), e.c_str());
  std::string err;
  auto m = env.connect(err);
  if (!m) return err;
  bool yes = false;
  if (std::string e = m->installed(yes); !e.empty()) return e;
  if (yes) return "service " + q(serviceName) + " already installed (uninstall first)";
  return m->create(env.exe);
}

std::string setupService(const std::vector<std::string>& flags, serviceEnv& env) {
  if (env.exe.empty()) return env.exeErr;
  std::string dir = std::filesystem::path(env.exe).parent_path().string();
  setupOptions defaults = setupOptionsFromAgentArgs(loadAgentArgs());
  setupOptions o;
  bool fw = true;
  if (std::string e = parseSetupFlags(flags, defaults, o, fw); !e.empty()) return e;
  std::string capture = dir + "/norvale-capture", audio = dir + "/norvale-audio", e;
  if (!fileExists(capture, e)) return "capture encoder missing: " + e;
  if (o.audio && !fileExists(audio, e)) return "audio backend missing: " + e;
  // The worker runs as the session's user: a program it cannot reach would never start.
  if (env.sessionUsersCanRun) {
    std::vector<std::string> programs{env.exe, capture};
    if (o.audio) programs.push_back(audio);
    if (e = env.sessionUsersCanRun(programs); !e.empty()) return e;
  }
  auto m = env.connect(e);
  if (!m) return e;
  if (e = deleteServiceIfPresent(*m, env); !e.empty()) return e;
  if (e = saveAgentArgs(buildAgentArgs(capture, audio, o)); !e.empty()) return "persist agent args: " + e;
  if (e = restrictToAdmins(agentArgsPath()); !e.empty())
    svcLog("[setup] warning: could not restrict %s: %s", agentArgsPath().c_str(), e.c_str());
  if (e = m->create(env.exe); !e.empty()) return e;
  if (e = m->setRecovery(); !e.empty()) svcLog("[setup] warning: could not set crash recovery: %s", e.c_str());
  if (fw) {
    if (e = env.fw->add(env.exe, o); !e.empty()) svcLog("[setup] warning: firewall rule not added: %s", e.c_str());
  } else {
    env.fw->remove();
  }
  if (e = m->start(); !e.empty()) return "start service: " + e;
  if (e = waitServiceState(*m, 4, env.stateWait, env.pollEvery); !e.empty()) return e;
  svcLog("[setup] %s installed from %s (listen=%s token=%s audio=%s firewall=%s)", serviceName, dir.c_str(),
         o.listen.c_str(), o.token.empty() ? "false" : "true", o.audio ? "true" : "false", fw ? "true" : "false");
  return "";
}

std::string removeService(bool purge, serviceEnv& env) {
  std::string e;
  auto m = env.connect(e);
  if (!m) return e;
  if (e = deleteServiceIfPresent(*m, env); !e.empty()) return e;
  env.fw->remove();
  if (purge) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir(), ec);
    return ec ? "remove " + dataDir() + ": " + ec.message() : "";
  }
  svcLog("[remove] %s removed (settings and logs kept in %s)", serviceName, dataDir().c_str());
  return "";
}

// Connects and checks that the service is registered.
std::unique_ptr<serviceManager> openService(serviceEnv& env, std::string& err) {
  auto m = env.connect(err);
  if (!m) return nullptr;
  bool yes = false;
  if (err = m->installed(yes); !err.empty()) return nullptr;
  if (!yes) {
    err = "service " + q(serviceName) + " not installed";
    return nullptr;
  }
  return m;
}

}  // namespace

int serviceCommand(const std::vector<std::string>& args, serviceEnv& env, std::string& out, std::string& err) {
  std::string sub = args.empty() ? "" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::string e;
  if (sub == "run") return env.run(rest);
  if (sub == "install") {
    if (e = installService(rest, env); !e.empty()) {
      err += "install failed: " + e + "\n";
      return 1;
    }
    out += "installed service " + q(serviceName) + " (start type: auto, account: root)\n";
    out += "agent flags saved to " + agentArgsPath() + "\n";
    out += "start it with: deskhost service start\n";
    return 0;
  }
  if (sub == "uninstall") {
    if (auto m = openService(env, e)) {
      m->stop();
      std::this_thread::sleep_for(env.stopWait);
      e = m->remove();
      env.fw->remove();
    }
    if (!e.empty()) {
      err += "uninstall failed: " + e + "\n";
      return 1;
    }
    out += "removed service " + q(serviceName) + "\n";
    return 0;
  }
  if (sub == "start" || sub == "stop") {
    if (auto m = openService(env, e)) e = sub == "start" ? m->start() : m->stop();
    if (!e.empty()) {
      err += sub + " failed: " + e + "\n";
      return 1;
    }
    out += sub == "start" ? "service started\n" : "service stopped\n";
    return 0;
  }
  if (sub == "status") {
    auto m = env.connect(e);
    bool yes = false;
    int state = 0, pid = 0;
    if (!m)
      out += "status: SCM unavailable: " + e + "\n";
    else if (e = m->installed(yes); !e.empty() || !yes)
      out += e.empty() ? "status: not installed\n" : "status: query failed: " + e + "\n";
    else if (e = m->query(state, pid); !e.empty())
      out += "status: query failed: " + e + "\n";
    else {
      out += sfmt("status: %s (pid %d)\n", serviceStateName(state).c_str(), pid);
      out += "agent flags: " + agentArgsPath() + "\n";
      out += "agent log:   " + agentLogPath() + "\n";
      out += "service log: " + serviceLogPath() + "\n";
    }
    return 0;
  }
  if (sub == "setup") {
    if (e = setupService(rest, env); !e.empty()) {
      svcLog("[setup] failed: %s", e.c_str());
      err += "setup failed: " + e + "\n";
      return 1;
    }
    out += "service " + q(serviceName) + " installed and running\n";
    return 0;
  }
  if (sub == "remove") {
    bool purge = !rest.empty() && (rest[0] == "--purge" || rest[0] == "-purge");
    if (e = removeService(purge, env); !e.empty()) {
      err += "remove failed: " + e + "\n";
      return 1;
    }
    out += "service " + q(serviceName) + " removed\n";
    return 0;
  }
  out += "usage: deskhost service install|uninstall|start|stop|status|run [agent flags...]\n";
  out += "       deskhost service setup [--token= --listen= --audio= --firewall= ...]  (installer)\n";
  out += "       deskhost service remove [--purge]                                     (uninstaller)\n";
  return 2;
}

}  // namespace norvale
