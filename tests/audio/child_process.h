#pragma once

// Child processes for the integration test: spawned with chosen environment and pipes,
// killed and reaped by the destructor if still running.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace norvale::audio::testing {

// Which standard streams of the child are pipes to the test; the others go to a log file
// or /dev/null.
struct childPipes {
  bool in = false, out = false, err = false;
};

class childProcess {
 public:
  childProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, childPipes p = {},
               const std::string& logFile = "") {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((p.in && ::pipe2(in, O_CLOEXEC) != 0) || (p.out && ::pipe2(out, O_CLOEXEC) != 0) ||
        (p.err && ::pipe2(err, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (p.in)
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const char* sink = logFile.empty() ? "/dev/null" : logFile.c_str();
    if (p.out)
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, sink, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (p.err)
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, sink, O_WRONLY | O_CREAT | O_APPEND, 0644);

    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    for (int fd : {in[0], out[1], err[1]})
      if (fd >= 0) ::close(fd);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~childProcess() {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) ::close(fd);
  }
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  bool running() { return pid_ > 0 && !poll(); }
  // Exit status (as from waitpid) once the child has ended within the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!poll() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_;
  }

 private:
  bool poll() {
    if (status_ || pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

// Runs a command to its end; true when it exits with 0.
inline bool runToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  childProcess c(argv, env);
  auto st = c.wait(timeout);
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

}  // namespace norvale::audio::testing
