// The display probe as a child process on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "desktop/announcers.h"

extern char** environ;

namespace norvale {

namespace {

std::string exitText(int status) {
  if (WIFEXITED(status)) return sfmt("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return sfmt("signal: %s", strsignal(WTERMSIG(status)));
  return "ended abnormally";
}

}  // namespace

bool execDisplayProbe::listDisplays(const std::string& program, std::string& out, std::string& err) {
  out.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string arg0 = program, arg1 = "--list-displays";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    err = "fork/exec " + program + ": " + strerror(rc);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::string failure;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "no answer within " + durStr(timeout_);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) {
      failure = std::string("poll: ") + strerror(errno);
      break;
    }
    if (n <= 0) continue;
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // end of output
    if (out.size() + static_cast<size_t>(r) > maxOutput_) {
      failure = sfmt("output longer than %zu bytes", maxOutput_);
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  int status = 0;
  if (!failure.empty()) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    err = failure;
    return false;
  }
  // The output has ended; give the program the rest of the time to exit.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      err = std::string("wait: ") + strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      err = "no exit within " + durStr(timeout_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err = exitText(status);
    return false;
  }
  return true;
}

}  // namespace norvale
