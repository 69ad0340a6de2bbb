#include "turn/turn_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/human_bytes.h"
#include "app/log.h"

namespace norvale {

namespace {
constexpr int64_t second = 1000000000;
constexpr auto tenth = std::chrono::milliseconds(100);
}  // namespace

std::string endReason(const turnEndCause& c) {
  switch (c.k) {
    case turnEndCause::kind::none:
    case turnEndCause::kind::closedLocally:
      return "closed by host";
    case turnEndCause::kind::endOfStream:
      return "client closed the connection";
    case turnEndCause::kind::system:
      break;
  }
  return c.op + " error: " + strerror(c.err);
}

std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  int64_t u = unit.count(), v = d.count();
  int64_t q = v >= 0 ? (v + u / 2) / u : -((-v + u / 2) / u);
  return std::chrono::nanoseconds(q * u);
}

int64_t turnConn::unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

turnConn::turnConn(int fd, std::string remote, logFn logf, nowFn now)
    : fd_(fd), remote_(std::move(remote)), logf_(std::move(logf)), now_(std::move(now)), opened_(now_()) {}

turnConn::turnConn(int fd, std::string remote, logFn logf, nowFn now, logFn vouchedLogf)
    : turnConn(fd, std::move(remote), std::move(logf), std::move(now)) {
  vouchedLogf_ = std::move(vouchedLogf);
}

void turnConn::log(const std::string& line) const {
  if (vouched_.load() && vouchedLogf_)
    vouchedLogf_(line);
  else
    logf_(line);
}

turnConn::~turnConn() { close(); }

void turnConn::record(const char* op, int result, int err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (end_.k != turnEndCause::kind::none) return;
  end_.op = op;
  if (hostClosing_.load())
    end_.k = turnEndCause::kind::closedLocally;
  else if (result == 0)
    end_.k = turnEndCause::kind::endOfStream;
  else {
    end_.k = turnEndCause::kind::system;
    end_.err = err;
  }
}

ssize_t turnConn::read(uint8_t* buf, size_t n) {
  ssize_t r;
  do r = ::recv(fd_, buf, n, 0);
  while (r < 0 && errno == EINTR);
  int err = errno;
  if (r > 0)
    in_.fetch_add(r);
  else
    record("read", static_cast<int>(r), err);
  errno = err;
  return r;
}

void turnConn::raiseMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {}
}

bool turnConn::write(const uint8_t* buf, size_t n) {
  if (writing_.load() == 0) progress_.store(now_());
  writing_.fetch_add(1);
  size_t sent = 0;
  int err = 0;
  while (sent < n) {
    ssize_t w = ::send(fd_, buf + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EPIPE;
      break;
    }
    sent += static_cast<size_t>(w);
  }
  int64_t now = now_();
  int64_t prev = progress_.exchange(now);
  writing_.fetch_sub(1);
  out_.fetch_add(static_cast<int64_t>(sent));
  int64_t interval = now - prev;
  raiseMax(maxStall_, interval);
  bool ok = sent == n;
  if (stallLogged_.exchange(false) && ok)
    log("norvale-turn: write to " + remote_ + " resumed after " +
        durStr(roundTo(std::chrono::nanoseconds(interval), tenth)));
  if (!ok) record("write", -1, err);
  return ok;
}

void turnConn::checkStall(int64_t now) {
  if (writing_.load() == 0) return;
  int64_t stall = now - progress_.load();
  if (stall < second) return;
  int64_t last = lastStallLog_.load();
  if (now - last <= 5 * second - 1) return;
  if (!lastStallLog_.compare_exchange_strong(last, now)) return;
  stallLogged_.store(true);
  log("norvale-turn: write to " + remote_ + " stalled " + durStr(roundTo(std::chrono::nanoseconds(stall), tenth)) +
      " so far (path congested: client not acknowledging)");
}

void turnConn::closeFromHost() {
  hostClosing_.store(true);
  std::lock_guard<std::mutex> lk(mu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

int turnConn::close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closeResult_ = ::close(fd_);
      closed_ = true;
    }
    done_.raise();
    int64_t now = now_();
    if (writing_.load() > 0) raiseMax(maxStall_, now - progress_.load());
    turnEndCause cause;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cause = end_;
    }
    std::string stall;
    if (maxStall_.load() > second - 1)
      stall = ", longest write stall " + durStr(roundTo(std::chrono::nanoseconds(maxStall_.load()), tenth));
    log("norvale-turn: tcp client " + remote_ + " closed after " +
        durStr(roundTo(std::chrono::nanoseconds(now - opened_), std::chrono::seconds(1))) + ", in " +
        humanBytes(in_.load()) + " / out " + humanBytes(out_.load()) + stall + ": " + endReason(cause));
  });
  return closeResult_;
}

}  // namespace norvale
