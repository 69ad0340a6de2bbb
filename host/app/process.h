// Child processes with pipes: no shell, arguments as a vector, standard error relayed
// line by line, an optional extra inherited descriptor (number 3).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvale {

class prefixLogger;

// A write end that several tasks may use and one may close. Writes never block.
class pipeWriter {
 public:
  explicit pipeWriter(int fd) : fd_(fd) {}
  ~pipeWriter() { close(); }
  // One write of the whole text; the error text, or "".
  std::string write(const std::string& text);
  void close();

 private:
  std::mutex mu_;
  int fd_;
};

struct spawnOptions {
  bool pipeStdin = true;
  bool pipeStdout = true;
  // Shared with the task that drains standard error, which may outlive the caller's run.
  std::shared_ptr<prefixLogger> stderrTo;  // null: standard error is discarded
  int extraFd = -1;                  // becomes descriptor 3 of the child
};

class childProcess {
 public:
  // Starts argv[0] (looked up in PATH when it has no slash). nullptr and err on failure.
  static std::unique_ptr<childProcess> start(const std::vector<std::string>& argv, const spawnOptions& o,
                                             std::string& err);
  ~childProcess();

  int stdoutFd() const { return stdout_; }
  std::shared_ptr<pipeWriter> stdinWriter() const { return stdin_; }
  // Reads from standard output; count, 0 at end, -1 with err.
  long readStdout(uint8_t* buf, size_t n, std::string& err);
  // Ignored once the child has been waited for.
  void kill();
  // Waits for the exit; "" for status 0, else "exit status N" or "signal: killed".
  std::string wait();
  // True once the child has ended (it is not reaped: wait() still reports its status).
  bool exited();
  int pid() const { return pid_; }

 private:
  childProcess() = default;
  int pid_ = -1;
  int stdout_ = -1;
  std::shared_ptr<pipeWriter> stdin_;
  std::thread stderrTask_;
  std::mutex mu_;
  bool reaped_ = false;
  std::string status_;
};

// Reads exactly n bytes; false at end of stream (err empty when nothing was read, else
// "unexpected EOF") or on a read error (err set).
bool readFull(const std::function<long(uint8_t*, size_t, std::string&)>& read, uint8_t* buf, size_t n,
              std::string& err);

// A buffered reader over a read function.
class bufferedReader {
 public:
  bufferedReader(std::function<long(uint8_t*, size_t, std::string&)> read, size_t size)
      : read_(std::move(read)), buf_(size) {}
  long read(uint8_t* out, size_t n, std::string& err);

 private:
  std::function<long(uint8_t*, size_t, std::string&)> read_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Runs a program with standard input on /dev/null and collects its standard output: at most
// maxBytes, and the program must have ended within timeout, else it is killed. Standard
// error goes to stderrTo (discarded when null). False with err on any failure, a non-zero
// exit status included.
bool runCollect(const std::vector<std::string>& argv, size_t maxBytes, std::chrono::milliseconds timeout,
                std::string& out, std::string& err, std::shared_ptr<prefixLogger> stderrTo = nullptr);

}  // namespace norvale
