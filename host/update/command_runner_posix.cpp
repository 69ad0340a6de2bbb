// Starts the installer chain in a process that outlives the host: a double fork with a new
// session, so the chain is neither the host's child nor in its process group, and keeps
// running when the host is stopped by the installer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "update/update.h"

namespace norvale {

namespace {

class posixRunner : public commandRunner {
 public:
  std::string startChain(const std::vector<commandLine>& chain, const std::string& logPath, int& pid) override {
    pid = 0;
    for (const auto& c : chain)
      if (c.empty() || c[0].empty() || c[0][0] != '/') return "installer command without an absolute path";
    // Everything the children need is prepared here: after fork only async-signal-safe
    // calls are made.
    std::vector<std::vector<char*>> argv;
    for (const auto& c : chain) {
      std::vector<char*> a;
      for (const auto& w : c) a.push_back(const_cast<char*>(w.c_str()));
      a.push_back(nullptr);
      argv.push_back(std::move(a));
    }
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (logFd < 0) return sfmt("open %s: %s", logPath.c_str(), std::strerror(errno));
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pidPipe[2];
    if (nullFd < 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
      std::string err = sfmt("start installer: %s", std::strerror(errno));
      ::close(logFd);
      if (nullFd >= 0) ::close(nullFd);
      return err;
    }
    sigset_t none;
    sigemptyset(&none);
    pid_t mid = ::fork();
    if (mid == 0) {
      ::setsid();
      pid_t chainPid = ::fork();
      if (chainPid == 0) {
        // The host blocks and ignores signals of its own; the installer starts clean.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::close_range(3, ~0U, 0);
        for (auto& a : argv) {
          pid_t c = ::fork();
          if (c == 0) {
            ::execv(a[0], a.data());
            _exit(127);
          }
          if (c > 0) {
            int st = 0;
            while (::waitpid(c, &st, 0) < 0 && errno == EINTR) {}
          }
        }
        _exit(0);
      }
      int32_t v = chainPid;
      (void)!::write(pidPipe[1], &v, sizeof v);
      _exit(chainPid > 0 ? 0 : 1);
    }
    int forkErr = errno;
    ::close(pidPipe[1]);
    ::close(logFd);
    ::close(nullFd);
    if (mid < 0) {
      ::close(pidPipe[0]);
      return sfmt("start installer: fork: %s", std::strerror(forkErr));
    }
    int st = 0;
    while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {}
    int32_t v = 0;
    ssize_t n;
    do n = ::read(pidPipe[0], &v, sizeof v);
    while (n < 0 && errno == EINTR);
    ::close(pidPipe[0]);
    if (n != sizeof v || v <= 0) return "start installer: fork failed";
    pid = v;
    return "";
  }
};

}  // namespace

std::shared_ptr<commandRunner> posixCommandRunner() { return std::make_shared<posixRunner>(); }

}  // namespace norvale
