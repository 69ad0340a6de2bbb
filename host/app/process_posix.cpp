#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "app/process.h"
#include "app/textutil.h"

extern char** environ;

namespace norvale {

namespace {
sigset_t stopSignalSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}
}  // namespace

void blockStopSignals() {
  sigset_t s = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void raiseStopSignal() { kill(getpid(), SIGTERM); }

int waitStopSignal() {
  sigset_t s = stopSignalSet();
  int sig = 0;
  sigwait(&s, &sig);
  return sig;
}

namespace {
const char* const closedText = "write |1: file already closed";
}

pipeWriter::~pipeWriter() {
  close();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

std::string pipeWriter::write(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0 || closing_) return closedText;
  ssize_t n = ::write(fd_, text.data(), text.size());
  if (n < 0) return std::string("write |1: ") + strerror(errno);
  if (static_cast<size_t>(n) != text.size()) return "short write";
  return "";
}

std::string pipeWriter::writeAll(const uint8_t* data, size_t n) {
  int fd, wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0 || closing_) return closedText;
    if (wake_[0] < 0) {
      if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("pipe: ") + strerror(errno);
      fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    fd = fd_;
    wake = wake_[0];
    users_++;
  }
  std::string err;
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = std::string("write |1: ") + strerror(errno);
      break;
    }
    pollfd ps[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (poll(ps, 2, -1) < 0 && errno != EINTR) {
      err = std::string("poll: ") + strerror(errno);
      break;
    }
    if (ps[1].revents != 0) {
      err = closedText;
      break;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (--users_ == 0 && closing_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return err;
}

void pipeWriter::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closing_ = true;
  if (users_ > 0) {
    // The last writer releases the descriptor once the wake-up has ended its wait.
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

pipeReader::~pipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

long pipeReader::read(uint8_t* buf, size_t n, std::string& err) { return readFd(fd_, buf, n, err); }

long readFd(int fd, uint8_t* buf, size_t n, std::string& err) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    err = std::string("read |0: ") + strerror(errno);
    return -1;
  }
}

std::string writeAllFd(int fd, const uint8_t* data, size_t n) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w >= 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::string("write |1: ") + strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return std::string("poll: ") + strerror(errno);
  }
  return "";
}

std::unique_ptr<childProcess> childProcess::start(const std::vector<std::string>& argv, const spawnOptions& o,
                                                  std::string& err) {
  if (argv.empty()) {
    err = "no program";
    return nullptr;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], errp[0], errp[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((o.pipeStdin && pipe2(in, O_CLOEXEC) != 0) || (o.pipeStdout && pipe2(out, O_CLOEXEC) != 0) ||
      (!o.inheritStderr && pipe2(errp, O_CLOEXEC) != 0)) {
    err = std::string("pipe: ") + strerror(errno);
    closeAll();
    return nullptr;
  }
  // A smaller capacity is a latency bound, not a correctness matter: left as it is on failure.
  if (o.pipeStdout && o.stdoutPipeBytes > 0) fcntl(out[1], F_SETPIPE_SZ, static_cast<int>(o.stdoutPipeBytes));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = -1;
  if (o.pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.pipeStdout)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!o.inheritStderr) posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (o.extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, o.extraFd, 3);
  // Nothing else of the host leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, o.extraFd >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  (void)devnull;
  if (rc != 0) {
    err = "exec: " + quoteStr(argv[0]) + ": " + strerror(rc);
    closeAll();
    return nullptr;
  }
  std::unique_ptr<childProcess> c(new childProcess());
  c->pid_ = pid;
  c->group_ = o.ownGroup;
  if (o.pipeStdin) {
    ::close(in[0]);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    c->stdin_ = std::make_shared<pipeWriter>(in[1]);
  }
  if (o.pipeStdout) {
    ::close(out[1]);
    c->stdout_ = out[0];
  }
  if (o.inheritStderr) return c;
  ::close(errp[1]);
  int efd = errp[0];
  std::shared_ptr<prefixLogger> sink = o.stderrTo;
  c->stderrTask_ = std::thread([efd, sink] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(efd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) sink->write(buf, static_cast<size_t>(n));
    }
    ::close(efd);
  });
  return c;
}

childProcess::~childProcess() {
  kill();
  wait();
  if (stdout_ >= 0) ::close(stdout_);
  if (stdin_) stdin_->close();
}

long childProcess::readStdout(uint8_t* buf, size_t n, std::string& err) { return readFd(stdout_, buf, n, err); }

void childProcess::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_ || pid_ <= 0) return;
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::string childProcess::finish(std::chrono::milliseconds grace) {
  if (stdin_) stdin_->close();
  auto until = std::chrono::steady_clock::now() + grace;
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= until) {
      kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wait();
}

std::string childProcess::wait() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping, so that kill() never hits a reused pid.
  siginfo_t si{};
  while (waitid(P_PID, pid_, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
      reaped_ = true;
      if (WIFEXITED(st))
        status_ = WEXITSTATUS(st) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(st));
      else if (WIFSIGNALED(st))
        status_ = WTERMSIG(st) == SIGKILL ? "signal: killed" : std::string("signal: ") + strsignal(WTERMSIG(st));
    }
  }
  if (stderrTask_.joinable()) stderrTask_.join();
  return status_;
}

bool childProcess::exited() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return true;
  siginfo_t si{};
  if (waitid(P_PID, pid_, &si, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return si.si_pid != 0;
}

bool runCollect(const std::vector<std::string>& argv, size_t maxBytes, std::chrono::milliseconds timeout,
                std::string& out, std::string& err, std::shared_ptr<prefixLogger> stderrTo) {
  out.clear();
  spawnOptions o;
  o.pipeStdin = false;
  o.stderrTo = std::move(stderrTo);
  auto c = childProcess::start(argv, o, err);
  if (!c) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  auto fail = [&](std::string why) {
    err = std::move(why);
    c->kill();
    c->wait();
    return false;
  };
  char buf[8192];
  for (;;) {
    long ms = left();
    if (ms <= 0) return fail("no answer within " + durStr(timeout));
    pollfd p{c->stdoutFd(), POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(ms) + 1);
    if (pr < 0 && errno != EINTR) return fail(std::string("poll: ") + strerror(errno));
    if (pr <= 0) continue;
    ssize_t n = ::read(c->stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    if (out.size() + static_cast<size_t>(n) > maxBytes) return fail(sfmt("output longer than %zu bytes", maxBytes));
    out.append(buf, static_cast<size_t>(n));
  }
  // The output has ended; the program has the rest of the time to exit.
  while (!c->exited()) {
    if (left() <= 0) return fail("no exit within " + durStr(timeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string st = c->wait();
  if (!st.empty()) {
    err = st;
    return false;
  }
  return true;
}

}  // namespace norvale
