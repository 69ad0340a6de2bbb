#include "broker/worker_manager.h"

#include <chrono>
#include <map>
#include <thread>

#include "app/log.h"

namespace norvale {

using namespace std::chrono_literals;

namespace {

constexpr auto sendWait = 100ms;         // a full queue holds any frame but a mouse move this long
constexpr auto flushWait = 200ms;        // close waits this long for the queue to drain
constexpr auto killAfter = 2s;           // a closed worker whose output has not ended is killed
constexpr auto sendErrorEvery = 10s;     // send failures are logged at most this often
constexpr auto respawnAfter = 600ms;     // a worker that died on its own comes back after this

workerProc::readFn readerOn(int fd) {
  auto r = std::make_shared<pipeReader>(fd);
  return [r](uint8_t* b, size_t n, std::string& err) { return r->read(b, n, err); };
}

bool isMouseMove(frameType t, const std::vector<uint8_t>& payload) {
  static constexpr std::string_view word = "\"mmove\"";
  return t == frameInput &&
         std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()).find(word) !=
             std::string_view::npos;
}

}  // namespace

workerProc::workerProc(int stdinFd, int stdoutFd, int audioFd, std::function<void()> forceKill,
                       std::function<void()> reap)
    : workerProc(std::make_shared<pipeWriter>(stdinFd), readerOn(stdoutFd), audioFd >= 0 ? readerOn(audioFd) : readFn(),
                 std::move(forceKill), std::move(reap)) {}

workerProc::workerProc(std::shared_ptr<pipeWriter> in, readFn out, readFn audioOut, std::function<void()> forceKill,
                       std::function<void()> reap)
    : stdin_(std::move(in)),
      in_([w = stdin_](const uint8_t* p, size_t n) { return w->writeAll(p, n); }),
      out_(std::move(out)),
      forceKill_(std::move(forceKill)),
      reap_(std::move(reap)) {
  if (audioOut) audioOut_ = std::make_unique<frameReader>(std::move(audioOut));
}

workerProc::~workerProc() = default;

void workerProc::startSender() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sending_) return;
    sending_ = true;
  }
  std::thread([self = shared_from_this()] { self->senderLoop(); }).detach();
}

void workerProc::send(frameType t, std::vector<uint8_t> payload) {
  startSender();
  std::unique_lock<std::mutex> lk(mu_);
  if (sendQ_.size() < workerSendQueue) {
    sendQ_.push_back({t, std::move(payload), nullptr});
    lk.unlock();
    cv_.notify_all();
    return;
  }
  if (isMouseMove(t, payload)) {
    lk.unlock();
    uint64_t n = ++sendDrops_;
    if (n == 1 || n % 100 == 0)
      logLine(sfmt("norvale-broker: worker not reading: %llu mouse moves dropped", static_cast<unsigned long long>(n)));
    return;
  }
  bool room = cv_.wait_for(lk, sendWait, [&] { return done_ || sendQ_.size() < workerSendQueue; });
  if (done_) return;
  if (room) {
    sendQ_.push_back({t, std::move(payload), nullptr});
    lk.unlock();
    cv_.notify_all();
    return;
  }
  lk.unlock();
  logLine(sfmt("norvale-broker: worker not reading: frame type %d (%zu bytes) dropped after %s", static_cast<int>(t),
               payload.size(), durStr(sendWait).c_str()));
}

void workerProc::senderLoop() {
  bool failedBefore = false;
  std::chrono::steady_clock::time_point lastFailLog;
  for (;;) {
    workerSend item;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return done_ || !sendQ_.empty(); });
      if (done_) return;
      item = std::move(sendQ_.front());
      sendQ_.pop_front();
      if (item.ack) *item.ack = true;
    }
    cv_.notify_all();  // room in the queue, or a flush acknowledged
    if (item.ack) continue;
    std::string err = in_.writeFrame(item.typ, item.payload);
    if (err.empty()) continue;
    auto now = std::chrono::steady_clock::now();
    if (!failedBefore || now - lastFailLog >= sendErrorEvery) {
      failedBefore = true;
      lastFailLog = now;
      logLine("norvale-broker: worker send failed: " + err);
    }
  }
}

void workerProc::markDone() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void workerProc::kill() {
  if (forceKill_) forceKill_();
}

void workerProc::close() {
  if (closing_.exchange(true)) return;
  send(frameBye, {});
  {
    auto ack = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> lk(mu_);
    if (sendQ_.size() < workerSendQueue) {
      sendQ_.push_back({frameBye, {}, ack});
      cv_.notify_all();
      cv_.wait_for(lk, flushWait, [&] { return *ack || done_; });
    }
  }
  // The worker also ends on the end of its input; a sender still waiting for room in
  // the pipe gives up here.
  stdin_->close();
  std::thread([self = shared_from_this()] {
    bool ended;
    {
      std::unique_lock<std::mutex> lk(self->mu_);
      ended = self->cv_.wait_for(lk, killAfter, [&] { return self->done_; });
    }
    if (!ended) {
      self->kill();
      std::unique_lock<std::mutex> lk(self->mu_);
      self->cv_.wait(lk, [&] { return self->done_; });
    }
    if (self->reap_) self->reap_();
  }).detach();
}

// ---- manager ----

namespace {
// The delivery the current thread is making, so that a sink that stops or replaces the
// worker does not wait for itself.
struct delivery {
  const workerProc* from = nullptr;
  bool counted = false;
};
thread_local delivery inDelivery;
}  // namespace

struct workerManager::state : std::enable_shared_from_this<state> {
  std::shared_ptr<workerLauncher> launcher;
  std::mutex launchMu;  // one launch at a time

  std::mutex mu;
  std::condition_variable cv;  // stop, replacement, a delivery ending
  std::shared_ptr<workerProc> cur;
  std::shared_ptr<const frameSink> sink;
  const void* owner = nullptr;
  uint32_t target = 0;
  bool stopped = false;
  std::map<const workerProc*, int> delivering;  // sink calls in progress per worker

  // Passes a frame to the sink while p is current.
  void deliver(const std::shared_ptr<workerProc>& p, frameType t, std::vector<uint8_t>& payload) {
    std::shared_ptr<const frameSink> s;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (cur != p || !sink) return;
      s = sink;
      delivering[p.get()]++;
    }
    inDelivery = {p.get(), true};
    (*s)(t, std::move(payload));
    bool counted = inDelivery.counted;
    inDelivery = {};
    if (counted) {
      std::lock_guard<std::mutex> lk(mu);
      if (--delivering[p.get()] == 0) delivering.erase(p.get());
    }
    cv.notify_all();
  }

  // With mu held and p no longer current: waits until no sink call for p is in progress
  // (the calling thread's own excepted).
  void waitDeliveries(std::unique_lock<std::mutex>& lk, const workerProc* p) {
    if (inDelivery.from == p && inDelivery.counted) {
      inDelivery.counted = false;
      if (--delivering[p] == 0) delivering.erase(p);
    }
    cv.wait(lk, [&] { return delivering.count(p) == 0; });
  }

  // Launches a worker and makes it current. onlyWhileRunning: a stop during the launch
  // wins, and the new worker is closed at once.
  std::string spawn(bool onlyWhileRunning) {
    uint32_t tgt;
    {
      std::lock_guard<std::mutex> lk(mu);
      tgt = target;
    }
    std::shared_ptr<workerProc> p;
    std::string err;
    {
      std::lock_guard<std::mutex> lk(launchMu);
      p = launcher->launch(tgt, err);
    }
    if (!p) return err.empty() ? "worker launch failed" : err;
    std::shared_ptr<workerProc> prev;
    bool installed = false;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (!onlyWhileRunning || !stopped) {
        prev = cur;
        cur = p;
        installed = true;
        if (prev) waitDeliveries(lk, prev.get());
      }
    }
    if (installed) logLine(sfmt("norvale-broker: worker launched (target=%u)", tgt));
    // Even a worker that lost to a stop is read, so that its end is seen and it is reaped.
    startReaders(p);
    if (prev) prev->close();
    if (!installed) p->close();
    return "";
  }

  void startReaders(const std::shared_ptr<workerProc>& p) {
    std::thread([self = shared_from_this(), p] { self->readLoop(p); }).detach();
    if (p->audioOut()) std::thread([self = shared_from_this(), p] { self->audioReadLoop(p); }).detach();
  }

  void readLoop(const std::shared_ptr<workerProc>& p) {
    frameType t{};
    std::vector<uint8_t> payload;
    std::string err;
    frameReader::result r;
    while ((r = p->out().readFrame(t, payload, err)) == frameReader::result::frame) deliver(p, t, payload);
    if (r == frameReader::result::error) {
      logLine("norvale-broker: worker IPC read error: " + err);
      // Nothing more can be read from this worker, and one blocked on a full pipe would
      // never end by itself: it is killed, so that its reaping does not wait forever.
      p->kill();
    }
    p->markDone();
    {
      std::unique_lock<std::mutex> lk(mu);
      if (cur != p || stopped) return;
    }
    logLine(sfmt("norvale-broker: worker exited unexpectedly; respawning after %s", durStr(respawnAfter).c_str()));
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, respawnAfter, [&] { return cur != p || stopped; });
      if (cur != p || stopped) return;
    }
    err = spawn(true);
    if (!err.empty()) logLine("norvale-broker: worker respawn failed: " + err);
  }

  void audioReadLoop(const std::shared_ptr<workerProc>& p) {
    frameType t{};
    std::vector<uint8_t> payload;
    std::string err;
    while (p->audioOut()->readFrame(t, payload, err) == frameReader::result::frame) deliver(p, t, payload);
  }

  // Takes the current worker, refuses respawns and drops the sink, when owner matches
  // (or any owner); then closes the worker.
  void stopIf(bool anyOwner, const void* o) {
    std::shared_ptr<workerProc> p;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (!anyOwner && owner != o) return;
      p = cur;
      cur = nullptr;
      owner = nullptr;
      sink = nullptr;
      stopped = true;
      if (p) waitDeliveries(lk, p.get());
    }
    cv.notify_all();
    if (p) p->close();
  }
};

workerManager::workerManager(std::shared_ptr<workerLauncher> launcher) : st_(std::make_shared<state>()) {
  st_->launcher = std::move(launcher);
}

workerManager::~workerManager() { stop(); }

void workerManager::setTarget(uint32_t session) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->target = session;
}

std::string workerManager::start(const void* owner, frameSink sink) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->owner = owner;
    st_->sink = std::make_shared<const frameSink>(std::move(sink));
    st_->stopped = false;
  }
  return st_->spawn(true);
}

std::string workerManager::spawn() { return st_->spawn(false); }

void workerManager::relaunch() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->cur || st_->stopped) return;
  }
  std::string err = st_->spawn(true);
  if (!err.empty()) logLine("norvale-broker: worker relaunch failed: " + err);
}

void workerManager::send(frameType t, std::vector<uint8_t> payload) {
  std::shared_ptr<workerProc> p;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    p = st_->cur;
  }
  if (p) p->send(t, std::move(payload));
}

void workerManager::send(frameType t, std::string_view payload) {
  send(t, std::vector<uint8_t>(payload.begin(), payload.end()));
}

void workerManager::stop() { st_->stopIf(true, nullptr); }

void workerManager::release(const void* owner) { st_->stopIf(false, owner); }

}  // namespace norvale
