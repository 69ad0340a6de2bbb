// The systemd unit as systemd-analyze reads it, and the nftables table in a network
// namespace of the test's own (the CTest entry runs this under "unshare -n").
#include "service/service_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/process.h"
#include "service/session_launcher_linux.h"

namespace norvale {
namespace {

namespace fs = std::filesystem;

bool run(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  return runCollect(argv, 1 << 20, std::chrono::seconds(30), out, err);
}

// A session of user nobody on display :0, as the launch tests use it.
sessionTarget nobodyTarget() {
  sessionTarget t;
  t.id = "test";
  t.uid = 65534;
  t.gid = 65534;
  t.user = "nobody";
  t.home = "/nonexistent";
  t.display = ":0";
  t.env = {"PATH=/usr/bin:/bin"};
  return t;
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerifyForAnAwkwardPath) {
  fs::path root = fs::temp_directory_path() / ("svc-unit-" + std::to_string(getpid()));
  fs::path dir = root / "Norvale Host 100%$HOME";
  fs::create_directories(dir);
  fs::path exe = dir / "deskhost";
  fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
  fs::path unit = root / unitFileName;
  std::ofstream(unit) << unitFileText(exe.string());
  std::string out, err;
  EXPECT_TRUE(run({"systemd-analyze", "verify", unit.string()}, out, err)) << err << out;
  // The sandbox as systemd rates it: the unit without one rates 9.6 ("UNSAFE").
  if (run({"systemd-analyze", "security", "--offline=true", unit.string()}, out, err)) {
    size_t at = out.find("Overall exposure level for " + std::string(unitFileName) + ": ");
    ASSERT_NE(at, std::string::npos) << out;
    double level = std::stod(out.substr(out.find(": ", at) + 2));
    EXPECT_LE(level, 5.0) << out;
  }
  // The same unit names an executable that is not there: verify must notice, so the
  // quoting above really reached the right file.
  fs::remove(exe);
  EXPECT_FALSE(run({"systemd-analyze", "verify", unit.string()}, out, err));
  std::string text = unitFileText(exe.string());
  for (const char* line : {"Type=notify", "StateDirectory=norvale/webrtc-host", "Restart=on-failure",
                           "WantedBy=multi-user.target", "NoNewPrivileges=yes", "ProtectSystem=strict",
                           "ProtectHome=read-only", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"})
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  fs::remove_all(root);
}

std::string nft(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out, err;
  if (!run(argv, out, err)) return "error: " + err;
  return out;
}

TEST(ServiceFirewall, OwnTableOnlyWhenNftablesFilters) {
  fs::path state = fs::temp_directory_path() / ("svc-fw-" + std::to_string(getpid()));
  setenv("STATE_DIRECTORY", state.c_str(), 1);
  auto fw = nftFirewall();
  setupOptions o;
  o.listen = ":8800";
  o.turnPort = 3479;
  // An empty ruleset filters nothing: no table is made.
  ASSERT_EQ(nft({"list", "tables"}), "");
  EXPECT_EQ(fw->add("/x/deskhost", o), "");
  EXPECT_EQ(nft({"list", "tables"}), "");
  // With someone else's table in place the host's own table appears, and removal takes
  // only that one.
  ASSERT_EQ(nft({"add", "table", "inet", "other"}), "");
  EXPECT_EQ(fw->add("/x/deskhost", o), "");
  std::string ours = nft({"list", "table", "inet", "norvale_webrtc_host"});
  EXPECT_NE(ours.find("tcp dport { 3479, 8800 } accept"), std::string::npos) << ours;
  EXPECT_NE(ours.find("udp dport"), std::string::npos) << ours;
  EXPECT_EQ(fw->add("/x/deskhost", o), "");  // again: replaced, not doubled
  EXPECT_EQ(nft({"list", "tables"}), "table inet other\ntable inet norvale_webrtc_host\n");
  EXPECT_EQ(fw->remove(), "");
  EXPECT_EQ(nft({"list", "tables"}), "table inet other\n");
  std::ifstream log(state / "service.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[setup] firewall: nftables has no rules; no rule needed"), std::string::npos);
  fs::remove_all(state);
  unsetenv("STATE_DIRECTORY");
}

TEST(SessionTarget, UserDisplayAndEnvironmentOfTheSession) {
  // A session leader whose environment holds what the worker needs and what it must not get.
  std::string err;
  auto leader = childProcess::start({"/usr/bin/env", "-i", "DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority",
                                     "LD_PRELOAD=/tmp/evil.so", "PULSE_SERVER=unix:/run/u/pulse", "sleep", "30"},
                                    spawnOptions{}, err);
  ASSERT_TRUE(leader) << err;
  // Until env has become sleep, the environment is the test's own; wait for the exec.
  for (int i = 0; i < 100; i++) {
    std::ifstream f("/proc/" + std::to_string(leader->pid()) + "/comm");
    std::string comm;
    if (std::getline(f, comm) && comm == "sleep") break;
    usleep(20000);
  }
  struct {
    logindSession s;
    std::string err, display;
  } cases[] = {
      {{"7", 4000000, "gone", ":1", 0, "active", "user", "seat0"}, "user 4000000 of session 7 no longer exists", ""},
      {{"8", 65534, "nobody", "", 0, "active", "user", "seat0"}, "session 8 has no display", ""},
      {{"9", 65534, "nobody", ":3", 0, "active", "greeter", "seat0"}, "", ":3"},
      {{"10", 65534, "nobody", "", static_cast<uint32_t>(leader->pid()), "active", "user", "seat0"}, "", ":7"},
  };
  for (const auto& c : cases) {
    sessionTarget t;
    EXPECT_EQ(resolveSessionTarget(c.s, t), c.err) << c.s.id;
    if (!c.err.empty()) continue;
    EXPECT_EQ(t.uid, 65534u);
    EXPECT_EQ(t.user, "nobody");
    EXPECT_EQ(t.display, c.display);
    std::string env;
    for (const auto& kv : t.env) env += kv + "|";
    EXPECT_NE(env.find("DISPLAY=" + c.display + "|"), std::string::npos) << env;
    EXPECT_EQ(env.find("LD_PRELOAD"), std::string::npos) << env;
    if (c.s.leader) {
      EXPECT_NE(env.find("XAUTHORITY=/home/u/.Xauthority|"), std::string::npos) << env;
      EXPECT_NE(env.find("PULSE_SERVER=unix:/run/u/pulse|"), std::string::npos) << env;
    }
  }
  leader->kill();
  leader->wait();
  for (const char* d : {"", ":x", ":65000", ":65000.0"}) EXPECT_FALSE(localDisplayUp(d)) << d;
}

// A display manager's session leader (its helper, or login) often carries none of the
// session's environment, and its X server wants a cookie. The worker must still reach the
// display: the test's Xvfb refuses clients without the cookie, and xdpyinfo run as the
// session's user with what was resolved must get in.
TEST(SessionTarget, EnvironmentFoundWhereTheLeaderLacksIt) {
  fs::path root = fs::temp_directory_path() / ("svc-env-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "runtime");
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string out, err;
  // A process that names another file as its "-auth" but serves no display: never read.
  fs::path secret = root / "secret";
  std::ofstream(secret) << "not a cookie";
  int n = 300 + getpid() % 200;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) n++;
  const std::string display = ":" + std::to_string(n);
  auto decoy =
      childProcess::start({"/usr/bin/python3", "-c", "import time; time.sleep(30)", display, "-auth", secret.string()},
                          spawnOptions{}, err);
  ASSERT_TRUE(decoy) << err;
  fs::path cookie = root / "server.auth";
  ASSERT_TRUE(run({"xauth", "-f", cookie.string(), "add", display, ".", "00112233445566778899aabbccddeeff"}, out, err))
      << err;
  auto x = childProcess::start(
      {"Xvfb", display, "-auth", cookie.string(), "-nolisten", "tcp", "-screen", "0", "64x64x24"}, spawnOptions{}, err);
  ASSERT_TRUE(x) << err;
  for (int i = 0; i < 250 && !localDisplayUp(display); i++) usleep(20000);
  ASSERT_TRUE(localDisplayUp(display));
  auto leader = childProcess::start({"/usr/bin/env", "-i", "sleep", "30"}, spawnOptions{}, err);
  ASSERT_TRUE(leader) << err;

  auto xdpyinfoAsNobody = [&](const std::string& xauthority) {
    std::vector<std::string> argv{"setpriv", "--reuid=65534",     "--regid=65534", "--clear-groups", "env",
                                  "-i",      "DISPLAY=" + display};
    if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
    argv.push_back("xdpyinfo");
    std::string o, e;
    return run(argv, o, e);
  };
  ASSERT_FALSE(xdpyinfoAsNobody("")) << "the test's X server must refuse clients without its cookie";

  fs::path runtime = root / "runtime" / "65534";
  struct {
    const char* name;
    bool runtimeFolder;  // the session's user has <runtimeBase>/<uid> with sound and bus sockets
    std::string wantXauthority;
  } cases[] = {
      {"no runtime folder: the cookie is copied beside the others", false,
       (root / "norvale-Xauthority-65534").string()},
      {"runtime folder: its sockets, and the cookie copied into it", true, (runtime / "norvale-Xauthority").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtimeFolder) {
      fs::create_directories(runtime / "pulse");
      std::ofstream(runtime / "pulse" / "native") << "";
      std::ofstream(runtime / "bus") << "";
      for (const auto& p : {runtime, runtime / "pulse", runtime / "pulse" / "native", runtime / "bus"})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    sessionPlaces places;
    places.runtimeBase = (root / "runtime").string();
    places.xauthCopyDir = root.string();
    sessionTarget t;
    ASSERT_EQ(resolveSessionTarget(
                  {"11", 65534, "nobody", display, static_cast<uint32_t>(leader->pid()), "active", "user", "seat0"}, t,
                  places),
              "");
    std::map<std::string, std::string> env;
    for (const auto& kv : t.env) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    EXPECT_EQ(env["XAUTHORITY"], c.wantXauthority);
    struct stat st {};
    ASSERT_EQ(stat(c.wantXauthority.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(xdpyinfoAsNobody(env["XAUTHORITY"]));
    if (c.runtimeFolder) {
      EXPECT_EQ(env["XDG_RUNTIME_DIR"], runtime.string());
      EXPECT_EQ(env["PULSE_SERVER"], "unix:" + (runtime / "pulse" / "native").string());
      EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + (runtime / "bus").string());
    } else {
      EXPECT_EQ(env.count("XDG_RUNTIME_DIR"), 0u);
      EXPECT_EQ(env.count("PULSE_SERVER"), 0u);
    }
  }
  for (auto* p : {&leader, &x, &decoy}) {
    (*p)->kill();
    (*p)->wait();
  }
  fs::remove_all(root);
}

// The worker starts as the session's user with its three pipes and the log, and with no
// other descriptor of the service, even those the service holds without close-on-exec.
TEST(SessionLaunch, WorkerInheritsOnlyItsPipesAndTheLog) {
  fs::path dir = fs::temp_directory_path() / ("svc-fds-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // The stand-in worker lists its descriptors into the log (its standard output goes
  // there too, and ls adds a descriptor of its own for the directory it lists).
  fs::path exe = dir / "deskhost";
  std::ofstream(exe) << "#!/bin/sh\nexec ls -l /proc/self/fd >&2\n";
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::path log = dir / "agent.log";
  int leakedFile = open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
  int leakedSocket = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakedFile, 0);
  ASSERT_GE(leakedSocket, 0);

  sessionTarget t = nobodyTarget();
  std::string err;
  auto proc = launchWorkerInSession(t, exe.string(), {"--fps", "30"}, log.string(), err);
  ASSERT_TRUE(proc) << err;
  std::string text;
  for (int i = 0; i < 250 && text.find(" 3 -> ") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(log);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  proc->markDone();
  proc->close();
  close(leakedFile);
  close(leakedSocket);

  std::map<int, std::string> fds;  // number → what it links to
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t sp = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(sp + 1, arrow - sp - 1))] = line.substr(arrow + 4);
  }
  ASSERT_GE(fds.size(), 4u) << text;
  EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u) << text;
  EXPECT_EQ(fds[1], log.string()) << text;
  EXPECT_EQ(fds[2], log.string()) << text;
  EXPECT_EQ(fds[3].rfind("pipe:", 0), 0u) << text;
  for (const auto& [fd, what] : fds) {
    if (fd <= 3) continue;
    // ls's own directory is the only other one.
    EXPECT_TRUE(what.rfind("/proc/", 0) == 0 && what.size() > 3 && what.substr(what.size() - 3) == "/fd")
        << "descriptor " << fd << " -> " << what << " reached the worker";
  }
  // It ran as the session's user.
  EXPECT_NE(text.find(" nobody "), std::string::npos) << text;
  fs::remove_all(dir);
}

// What fails between the fork and the exec is a launch error, reported by the child, not
// a worker that died; setup refuses programs the session users cannot run.
TEST(SessionLaunch, ProgramsTheSessionUserCannotRun) {
  const auto all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec;
  struct {
    const char* name;
    fs::perms dirMode, exeMode;
    std::string launchErr;  // "" for a launch that starts
    std::string setupErr;   // what sessionUsersCanRun says after the program's path
  } cases[] = {
      {"folder and program open to all", all, all, "", ""},
      {"a folder the user cannot enter", fs::perms::owner_all, all, "exec: Permission denied", "may not enter"},
      {"a program the user cannot execute", all, fs::perms::owner_all | fs::perms::others_read,
       "exec: Permission denied", "may not execute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / ("svc-exec-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path exe = dir / "deskhost";
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    fs::permissions(exe, c.exeMode);
    fs::permissions(dir, c.dirMode);
    sessionTarget t = nobodyTarget();
    std::string err;
    auto proc = launchWorkerInSession(t, exe.string(), {}, (fs::temp_directory_path() / "svc-exec.log").string(), err);
    std::string setup = sessionUsersCanRun({exe.string()}, {65534});
    if (c.launchErr.empty()) {
      EXPECT_TRUE(proc) << err;
      EXPECT_EQ(setup, "");
    } else {
      EXPECT_FALSE(proc);
      EXPECT_EQ(err, "worker could not start in session test as nobody: " + c.launchErr);
      EXPECT_EQ(setup.rfind("the session users cannot run " + exe.string() + ": user nobody " + c.setupErr, 0), 0u)
          << setup;
    }
    if (proc) {
      proc->markDone();
      proc->close();
    }
    fs::permissions(dir, all);
    fs::remove_all(dir);
  }
  fs::remove(fs::temp_directory_path() / "svc-exec.log");
}

TEST(SessionNumbers, StableSmallNumbersForLogindIds) {
  sessionNumbers n;
  EXPECT_EQ(n.number("c1"), 1u);
  EXPECT_EQ(n.number("2"), 2u);
  EXPECT_EQ(n.number("c1"), 1u);
  EXPECT_EQ(n.id(2), "2");
  EXPECT_EQ(n.id(0), "");
  EXPECT_EQ(n.id(3), "");
}

}  // namespace
}  // namespace norvale
