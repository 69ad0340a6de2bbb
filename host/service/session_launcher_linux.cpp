#include "service/session_launcher_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/log.h"
#include "service/service_setup.h"

namespace norvale {

namespace {

std::string errnoText(const std::string& what, int e = errno) { return what + ": " + strerror(e); }

bool connectUnix(const std::string& path, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  if (path.size() + off >= sizeof a.sun_path) {
    ::close(fd);
    return false;
  }
  memcpy(a.sun_path + off, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  ::close(fd);
  return ok;
}

// The ends of the launch errors that a later try may not meet.
constexpr const char* noActiveSession = "no active console session";
constexpr const char* notUpYet = " is not up";
constexpr const char* noDisplayYet = " has no display";

// The process of one launched worker; kill and reap never touch a reaped pid.
struct sessionChild {
  pid_t pid;
  std::mutex mu;
  bool reaped = false;
  void kill() {
    std::lock_guard<std::mutex> l(mu);
    // The worker leads its own session: its capture and audio children go with it.
    if (!reaped) ::kill(-pid, SIGKILL);
    if (!reaped) ::kill(pid, SIGKILL);
  }
  void reap() {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    std::lock_guard<std::mutex> l(mu);
    reaped = true;
  }
};

}  // namespace

std::vector<std::string> pickEnviron(const std::string& environ, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::istringstream in(environ);
  std::string kv;
  while (std::getline(in, kv, '\0')) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    for (const auto& n : names)
      if (kv.compare(0, eq, n) == 0 && eq == n.size()) out.push_back(kv);
  }
  return out;
}

bool localDisplayUp(const std::string& display) {
  if (display.empty()) return false;
  if (display[0] != ':') return true;  // displays on other hosts are not probed
  std::string n = display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string path = "/tmp/.X11-unix/X" + n;
  return connectUnix(path, false) || connectUnix(path, true);
}

namespace {

std::string readSmallFile(const std::string& path, size_t limit = 1 << 20) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while (out.size() < limit && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> nulSplit(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (std::getline(in, w, '\0')) out.push_back(w);
  return out;
}

bool ownedBy(const std::string& path, uid_t uid, bool dir) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == uid && (dir ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode));
}

std::vector<std::string> numericEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(n);
  }
  return out;
}

// The inodes of the sockets an X server listens on for display number n.
std::vector<std::string> xSocketInodes(const std::string& proc, const std::string& n) {
  std::vector<std::string> out;
  std::istringstream in(readSmallFile(proc + "/net/unix", 16 << 20));
  std::string line;
  const std::string path = "/tmp/.X11-unix/X" + n;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, ref, proto, flags, type, st, inode, name;
    if (!(f >> num >> ref >> proto >> flags >> type >> st >> inode >> name)) continue;
    if (name == path || name == "@" + path) out.push_back(inode);
  }
  return out;
}

// The "-auth" file of the process that listens on the display's socket, when that file
// belongs to the same owner as the server: a file any process merely names is never read.
std::string xServerAuthFile(const std::string& proc, const std::string& display, uid_t& owner) {
  std::string n = display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
  auto inodes = xSocketInodes(proc, n);
  if (inodes.empty()) return "";
  for (const auto& pid : numericEntries(proc)) {
    auto args = nulSplit(readSmallFile(proc + "/" + pid + "/cmdline", 64 << 10));
    std::string auth;
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "-auth") auth = args[i + 1];
    if (auth.empty()) continue;
    bool listens = false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/" + pid + "/fd", ec)) {
      std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
      for (const auto& ino : inodes) listens = listens || link == "socket:[" + ino + "]";
      if (listens) break;
    }
    struct stat ps, as;
    if (!listens || stat((proc + "/" + pid).c_str(), &ps) != 0) continue;
    if (lstat(auth.c_str(), &as) != 0 || !S_ISREG(as.st_mode) || as.st_uid != ps.st_uid) continue;
    owner = ps.st_uid;
    return auth;
  }
  return "";
}

// Writes the cookie file for the session's user (0600, owned by them), replacing an earlier
// copy; its path, or "".
std::string copyXauthority(const std::string& from, const std::string& to, uid_t uid, gid_t gid) {
  std::string data = readSmallFile(from, 64 << 10);
  if (data.empty()) return "";
  if (unlink(to.c_str()) != 0 && errno != ENOENT) return "";
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  bool ok = fchown(fd, uid, gid) == 0 && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok) {
    unlink(to.c_str());
    return "";
  }
  return to;
}

}  // namespace

std::string resolveSessionTarget(const logindSession& s, sessionTarget& out, const sessionPlaces& places) {
  sessionTarget t;
  t.id = s.id;
  t.uid = s.uid;
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int r = getpwuid_r(s.uid, &pw, buf.data(), buf.size(), &res);
  if (r != 0 || !res) return sfmt("user %u of session %s no longer exists", s.uid, s.id.c_str());
  t.user = pw.pw_name;
  t.gid = pw.pw_gid;
  t.home = pw.pw_dir ? pw.pw_dir : "/";
  const std::vector<std::string> names{
      "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "LANG"};
  std::map<std::string, std::string> found;
  auto take = [&](const std::string& environ) {
    for (const auto& kv : pickEnviron(environ, names)) found.emplace(kv.substr(0, kv.find('=')), kv);
  };
  if (s.leader > 1) take(readSmallFile(places.proc + "/" + std::to_string(s.leader) + "/environ"));
  // The session's other processes, where the leader lacks something (systemd puts every
  // process of a session in its scope).
  if (found.size() < names.size()) {
    const std::string scope = "/session-" + s.id + ".scope";
    for (const auto& pid : numericEntries(places.proc)) {
      std::string dir = places.proc + "/" + pid;
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || st.st_uid != s.uid) continue;
      std::string cg = readSmallFile(dir + "/cgroup", 64 << 10);
      if (cg.find(scope + "\n") == std::string::npos && !cg.ends_with(scope)) continue;
      take(readSmallFile(dir + "/environ"));
      if (found.size() == names.size()) break;
    }
  }
  t.display = s.display;
  if (t.display.empty() && found.count("DISPLAY")) t.display = found["DISPLAY"].substr(8);
  if (t.display.empty()) return "session " + s.id + noDisplayYet;
  // Where display managers and logind put the rest.
  const std::string runtime = places.runtimeBase + "/" + std::to_string(s.uid);
  const bool hasRuntime = ownedBy(runtime, s.uid, true);
  if (!found.count("XDG_RUNTIME_DIR") && hasRuntime) found["XDG_RUNTIME_DIR"] = "XDG_RUNTIME_DIR=" + runtime;
  if (!found.count("PULSE_SERVER") && hasRuntime && ownedBy(runtime + "/pulse/native", s.uid, false))
    found["PULSE_SERVER"] = "PULSE_SERVER=unix:" + runtime + "/pulse/native";
  if (!found.count("DBUS_SESSION_BUS_ADDRESS") && hasRuntime && ownedBy(runtime + "/bus", s.uid, false))
    found["DBUS_SESSION_BUS_ADDRESS"] = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus";
  if (!found.count("XAUTHORITY")) {
    for (const auto& p : {runtime + "/gdm/Xauthority", t.home + "/.Xauthority"})
      if (ownedBy(p, s.uid, false)) {
        found["XAUTHORITY"] = "XAUTHORITY=" + p;
        break;
      }
  }
  if (!found.count("XAUTHORITY") && t.display[0] == ':') {
    uid_t owner = 0;
    std::string auth = xServerAuthFile(places.proc, t.display, owner);
    if (!auth.empty() && (owner == 0 || owner == s.uid)) {
      std::string to = hasRuntime ? runtime + "/norvale-Xauthority"
                                  : places.xauthCopyDir + "/norvale-Xauthority-" + std::to_string(s.uid);
      if (std::string copy = copyXauthority(auth, to, s.uid, t.gid); !copy.empty())
        found["XAUTHORITY"] = "XAUTHORITY=" + copy;
    }
  }
  t.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + t.home, "USER=" + t.user, "LOGNAME=" + t.user,
           "DISPLAY=" + t.display};
  for (const auto& n : names)
    if (n != "DISPLAY" && found.count(n)) t.env.push_back(found[n]);
  out = t;
  return "";
}

sessionWorkerLauncher::sessionWorkerLauncher(std::string exe, std::vector<std::string> workerArgs, std::string logPath,
                                             std::shared_ptr<sessionNumbers> numbers)
    : exe_(std::move(exe)),
      workerArgs_(std::move(workerArgs)),
      logPath_(std::move(logPath)),
      numbers_(std::move(numbers)) {}

std::shared_ptr<workerProc> sessionWorkerLauncher::launch(uint32_t target, std::string& err) {
  std::string id = target == 0 ? "" : numbers_->id(target);
  if (target == 0) {
    if (std::string e = logindActiveSession(id); !e.empty()) {
      err = e;
      return nullptr;
    }
    if (id.empty()) {
      err = noActiveSession;
      return nullptr;
    }
    target = numbers_->number(id);
  }
  if (id.empty()) {
    err = sfmt("unknown session %u", target);
    return nullptr;
  }
  svcLog("launching worker in session %s", id.c_str());
  // Right after a login the session's X server may not accept connections yet.
  sessionTarget t;
  std::string last;
  for (int attempt = 0; attempt < 20; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(retryEvery);
    logindSession s;
    if ((last = logindSessionInfo(id, s)).empty() && (last = resolveSessionTarget(s, t)).empty()) {
      if (localDisplayUp(t.display)) break;
      last = "display " + t.display + notUpYet;
    }
  }
  if (!last.empty()) {
    err = "session " + id + ": " + last;
    return nullptr;
  }
  return launchWorkerInSession(t, exe_, workerArgs_, logPath_, err);
}

std::string sessionUsersCanRun(const std::vector<std::string>& paths, const std::vector<uid_t>& users) {
  std::vector<uid_t> ids = users;
  if (ids.empty()) {
    ids.push_back(65534);
    setpwent();
    while (passwd* pw = getpwent())
      if (pw->pw_uid >= 1000 && pw->pw_uid < 65534) ids.push_back(pw->pw_uid);
    endpwent();
  }
  for (uid_t uid : ids) {
    passwd pw{}, *res = nullptr;
    std::vector<char> buf(16384);
    std::string name = std::to_string(uid);
    gid_t gid = uid;
    std::vector<gid_t> groups;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) {
      name = pw.pw_name;
      gid = pw.pw_gid;
      int n = 64;
      groups.resize(n);
      if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(n);
        if (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) n = 0;
      }
      groups.resize(n > 0 ? n : 0);
    }
    groups.push_back(gid);
    auto allowed = [&](const struct stat& st) {
      if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
      if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & S_IXGRP) != 0;
      return (st.st_mode & S_IXOTH) != 0;
    };
    for (const auto& path : paths) {
      std::filesystem::path p(path), at;
      for (auto it = p.begin(); it != p.end(); ++it) {
        at /= *it;
        struct stat st;
        if (stat(at.c_str(), &st) != 0) return errnoText("stat " + at.string());
        bool last = std::next(it) == p.end();
        if (allowed(st)) continue;
        return sfmt(
            "the session users cannot run %s: user %s may not %s %s (install it in a folder every user can "
            "enter, such as /opt or /usr/local)",
            path.c_str(), name.c_str(), last ? "execute" : "enter", at.c_str());
      }
    }
  }
  return "";
}

bool sessionWorkerLauncher::mayWorkLater(const std::string& err) const {
  return err == noActiveSession || err.ends_with(notUpYet) || err.ends_with(noDisplayYet);
}

std::shared_ptr<workerProc> launchWorkerInSession(const sessionTarget& t, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(logPath).parent_path(), ec);
  if (ec) {
    err = "mkdir for worker log: " + ec.message();
    return nullptr;
  }
  int logFd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) {
    err = errnoText("open worker log");
    return nullptr;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, audio[2] = {-1, -1}, report[2] = {-1, -1};
  std::vector<int> all{logFd};
  auto fail = [&](const std::string& e) -> std::shared_ptr<workerProc> {
    err = e;
    for (int fd : all)
      if (fd >= 0) ::close(fd);
    return nullptr;
  };
  if (pipe2(in, O_CLOEXEC) != 0) return fail(errnoText("stdin pipe"));
  all.insert(all.end(), {in[0], in[1]});
  if (pipe2(out, O_CLOEXEC) != 0) return fail(errnoText("stdout pipe"));
  all.insert(all.end(), {out[0], out[1]});
  if (pipe2(audio, O_CLOEXEC) != 0) return fail(errnoText("audio pipe"));
  all.insert(all.end(), {audio[0], audio[1]});
  // What fails between the fork and the exec comes back on this pipe; an exec that
  // succeeds closes it (close-on-exec) with nothing written.
  if (pipe2(report, O_CLOEXEC) != 0) return fail(errnoText("launch report pipe"));
  all.insert(all.end(), {report[0], report[1]});
  fcntl(out[0], F_SETPIPE_SZ, 0x80000);  // size hints; the default is fine too
  fcntl(audio[0], F_SETPIPE_SZ, 0x20000);
  // The worker's ends above every number it gets them under, so no dup2 overwrites another.
  int childFds[5] = {in[0], out[1], logFd, audio[1], report[1]};
  for (int& fd : childFds) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) return fail(errnoText("dup"));
    all.push_back(high);
    fd = high;
  }

  // Everything the child needs is made before the fork: after it only async-signal-safe
  // calls run.
  std::vector<gid_t> groups(64);
  int ng = static_cast<int>(groups.size());
  if (getgrouplist(t.user.c_str(), t.gid, groups.data(), &ng) < 0) {
    groups.resize(ng);
    if (getgrouplist(t.user.c_str(), t.gid, groups.data(), &ng) < 0) ng = 0;
  }
  groups.resize(ng > 0 ? ng : 1);
  if (ng <= 0) groups[0] = t.gid;
  std::vector<std::string> words{exe, "worker"};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"--audio-out-handle", "3"});
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (auto& e : t.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* home = t.home.c_str();
  // Run by hand as the session's own user (not root), there is nothing to drop.
  bool drop = !(getuid() != 0 && getuid() == t.uid);
  // Where the descriptors end, for a kernel without close_range.
  rlimit nofile{};
  int fdLimit = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                    ? static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20))
                    : 1 << 16;

  pid_t pid = fork();
  if (pid < 0) return fail(errnoText("fork worker"));
  if (pid == 0) {
    // Descriptor 4 (close-on-exec) carries the failure to the service.
    auto die = [](const char* what) {
      const char* e = strerror(errno);
      for (int fd : {4, 2}) {
        (void)!write(fd, what, strlen(what));
        (void)!write(fd, ": ", 2);
        (void)!write(fd, e, strlen(e));
      }
      _exit(127);
    };
    if (dup2(childFds[4], 4) < 0 || fcntl(4, F_SETFD, FD_CLOEXEC) < 0 || dup2(childFds[2], 2) < 0 ||
        dup2(childFds[0], 0) < 0 || dup2(childFds[1], 1) < 0 || dup2(childFds[3], 3) < 0)
      die("dup2");
    // Nothing else of the service crosses into the session user's process: not the
    // signalling and relay sockets (a library may accept them without close-on-exec),
    // not the pipes of another worker, not the service's files.
    if (close_range(5, ~0u, 0) != 0) {
      if (errno != ENOSYS) die("close_range");
      for (int fd = 5; fd < fdLimit; fd++) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    if (drop) {
      if (setgroups(groups.size(), groups.data()) != 0) die("setgroups");
      if (setgid(t.gid) != 0) die("setgid");
      if (setuid(t.uid) != 0) die("setuid");
      if (t.uid != 0 && setuid(0) == 0) die("privileges kept");
    }
    if (chdir(home) != 0 && chdir("/") != 0) die("chdir");
    execve(argv[0], argv.data(), envp.data());
    die("exec");
  }
  // Our copies of the worker's ends go; the broker keeps its three ends and the report.
  for (int fd : all)
    if (fd != in[1] && fd != out[0] && fd != audio[0] && fd != report[0]) ::close(fd);
  auto child = std::make_shared<sessionChild>();
  child->pid = pid;
  std::string failure;
  char buf[256];
  for (;;) {
    ssize_t n = read(report[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (failure.size() < 512) failure.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  if (!failure.empty()) {
    child->reap();
    for (int fd : {in[1], out[0], audio[0]}) ::close(fd);
    err = sfmt("worker could not start in session %s as %s: %s", t.id.c_str(), t.user.c_str(), failure.c_str());
    return nullptr;
  }
  logLine(sfmt("norvale-broker: worker pid %d started in session %s as %s (display %s)", pid, t.id.c_str(),
               t.user.c_str(), t.display.c_str()));
  auto p = std::make_shared<workerProc>(
      in[1], out[0], audio[0], [child] { child->kill(); }, [child] { child->reap(); });
  p->setSession(t.id);
  return p;
}

}  // namespace norvale
