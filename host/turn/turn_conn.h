// One device's TCP connection to the relay, wrapped to count its traffic, notice writes
// that do not progress (the device stopped acknowledging) and report once, when it
// closes, how long it lived, what it carried and why it ended.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/close_signal.h"

namespace norvale {

// How a connection ended, from the first failed operation.
struct turnEndCause {
  enum class kind { none, closedLocally, endOfStream, system };
  std::string op;  // "read" or "write"
  kind k = kind::none;
  int err = 0;  // errno for kind::system
};
std::string endReason(const turnEndCause& c);

// Round to a multiple of `unit`, half away from zero.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

class turnConn {
 public:
  using logFn = std::function<void(const std::string&)>;
  // Unix nanoseconds; tests pass a clock of their own.
  using nowFn = std::function<int64_t()>;
  static int64_t unixNanos();

  turnConn(int fd, std::string remote, logFn logf, nowFn now = unixNanos);
  // Lines go to `logf` (the relay limits those per remote address) until the connection is
  // vouched for, then to `vouchedLogf`.
  turnConn(int fd, std::string remote, logFn logf, nowFn now, logFn vouchedLogf);
  ~turnConn();
  turnConn(const turnConn&) = delete;
  turnConn& operator=(const turnConn&) = delete;

  // As read(2) on the socket; the count is added to `in`.
  ssize_t read(uint8_t* buf, size_t n);
  // Writes all of it (one write as the stall watch counts them); false on error.
  bool write(const uint8_t* buf, size_t n);
  // Closes the socket; the first call writes the close line. Returns close(2)'s result.
  int close();
  // The host ends the connection: a blocked read or write returns, and the end is
  // reported as "closed by host".
  void closeFromHost();

  // The device holds an allocation, so it authenticated: its lines are no longer limited
  // with those of unknown connections from its address.
  void vouch() { vouched_.store(true); }

  // One tick of the stall watcher at `now` (Unix nanoseconds).
  void checkStall(int64_t now);

  int fd() const { return fd_; }
  const std::string& remote() const { return remote_; }
  const closeSignal& done() const { return done_; }
  int64_t bytesIn() const { return in_.load(); }
  int64_t bytesOut() const { return out_.load(); }
  int64_t maxStall() const { return maxStall_.load(); }
  int writesInProgress() const { return writing_.load(); }

 private:
  void record(const char* op, int result, int err);
  void log(const std::string& line) const;
  static void raiseMax(std::atomic<int64_t>& a, int64_t v);

  int fd_;
  std::string remote_;
  logFn logf_;
  logFn vouchedLogf_;
  std::atomic<bool> vouched_{false};
  nowFn now_;
  int64_t opened_;
  closeSignal done_;
  std::atomic<int64_t> in_{0}, out_{0};
  std::atomic<int32_t> writing_{0};
  std::atomic<int64_t> progress_{0};
  std::atomic<int64_t> maxStall_{0};
  std::atomic<int64_t> lastStallLog_{0};
  std::atomic<bool> stallLogged_{false};
  std::atomic<bool> hostClosing_{false};
  std::mutex mu_;  // guards end_ and closed_
  turnEndCause end_;
  bool closed_ = false;  // fd_ is closed (its number may belong to another socket by now)
  std::once_flag closeOnce_;
  int closeResult_ = 0;
};

}  // namespace norvale
