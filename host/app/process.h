// Child processes with pipes: no shell, arguments as a vector, standard error relayed
// line by line, an optional extra inherited descriptor (number 3).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvale {

class prefixLogger;

// For a program's main thread, before it starts any other: SIGINT and SIGTERM are blocked
// (every thread started later inherits the mask) and SIGPIPE is ignored. waitStopSignal
// then waits for one of the two and returns its number.
void blockStopSignals();
int waitStopSignal();
// Ends waitStopSignal from another thread of the process (a task that found the program
// cannot go on), as a termination request would.
void raiseStopSignal();

// A write end that several tasks may use and one may close. write never blocks;
// writeAll waits for room, and close ends that wait.
class pipeWriter {
 public:
  explicit pipeWriter(int fd) : fd_(fd) {}
  ~pipeWriter();
  // One write of the whole text; the error text, or "".
  std::string write(const std::string& text);
  // Writes all n bytes, waiting while the pipe is full (the descriptor is made
  // non-blocking). A close meanwhile ends the wait with an error; the descriptor is
  // released when the last writer has left it. "" or the error text.
  std::string writeAll(const uint8_t* data, size_t n);
  void close();

 private:
  std::mutex mu_;
  int fd_;
  bool closing_ = false;
  int users_ = 0;           // writeAll calls in progress
  int wake_[2] = {-1, -1};  // readable once closing
#ifdef _WIN32
  std::vector<void*> writers_;  // threads inside writeAll, whose blocked writes close cancels
#endif
};

// A read end owned by this object and closed with it.
class pipeReader {
 public:
  explicit pipeReader(int fd) : fd_(fd) {}
  ~pipeReader();
  pipeReader(const pipeReader&) = delete;
  pipeReader& operator=(const pipeReader&) = delete;
  // Count, 0 at end, -1 with err.
  long read(uint8_t* buf, size_t n, std::string& err);

 private:
  int fd_;
};

// One read from a descriptor, retried on interruption; count, 0 at end, -1 with err.
long readFd(int fd, uint8_t* buf, size_t n, std::string& err);
// Writes all n bytes to a descriptor, waiting for room when it is non-blocking.
// "" or the error text.
std::string writeAllFd(int fd, const uint8_t* data, size_t n);

struct spawnOptions {
  bool pipeStdin = true;
  bool pipeStdout = true;
  // Shared with the task that drains standard error, which may outlive the caller's run.
  std::shared_ptr<prefixLogger> stderrTo;  // null: standard error is discarded
  int extraFd = -1;                        // becomes descriptor 3 of the child
  bool inheritStderr = false;              // the child writes to our standard error (stderrTo unused)
  size_t stdoutPipeBytes = 0;              // the standard output pipe's capacity; 0: the system's
  // The child leads a process group of its own, and kill ends the whole group: the child's
  // own children go with it.
  bool ownGroup = false;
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
  // Ends a child that should go on its own: closes its standard input, gives it grace to
  // exit, kills it after that, and waits. The wait's result.
  std::string finish(std::chrono::milliseconds grace);
  // True once the child has ended (it is not reaped: wait() still reports its status).
  bool exited();
  int pid() const { return pid_; }

 private:
  childProcess() = default;
  int pid_ = -1;
  bool group_ = false;
  int stdout_ = -1;
  std::shared_ptr<pipeWriter> stdin_;
  std::thread stderrTask_;
  std::mutex mu_;
  bool reaped_ = false;
  std::string status_;
#ifdef _WIN32
  void* process_ = nullptr;  // the process handle, held until destruction so the id is not reused
#endif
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
