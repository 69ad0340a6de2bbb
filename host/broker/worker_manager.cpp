#include "broker/worker_manager.h"

#include <chrono>
#include <map>

#include "app/log.h"
#include "app/task_set.h"

namespace norvale {

using namespace std::chrono_literals;

namespace {

constexpr auto sendWait = 100ms;      // a full queue holds any frame but a mouse move this long
constexpr auto flushWait = 200ms;     // close waits this long for the queue to drain
constexpr auto killAfter = 2s;        // a closed worker whose output has not ended is killed
constexpr auto sendErrorEvery = 10s;  // send failures are logged at most this often
constexpr auto respawnAfter = 600ms;  // a worker that died on its own comes back after this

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

workerProc::~workerProc() {
  // Nothing reads the worker's output any more: one whose end was not seen is killed, so
  // that its reaping cannot wait for ever, and one nobody closed is closed now.
  bool ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended = done_;
  }
  if (!ended) kill();
  close();
  markDone();
  std::jthread sender, closer;
  {
    std::lock_guard<std::mutex> lk(mu_);
    sender = std::move(sender_);
    closer = std::move(closer_);
  }
  // Joined here, by the jthreads' destructors.
}

void workerProc::startSender() {
  std::lock_guard<std::mutex> lk(mu_);
  if (sending_) return;
  sending_ = true;
  sender_ = std::jthread([this] { senderLoop(); });
}

void workerProc::send(frameType t, std::vector<uint8_t> payload) {
  startSender();
  using pushResult = decltype(sendQ_)::pushResult;
  workerSend item{t, std::move(payload), nullptr};
  auto r = sendQ_.push(std::move(item));
  if (r != pushResult::full) return;  // queued, or the worker's output has ended
  if (isMouseMove(t, item.payload)) {
    uint64_t n = ++sendDrops_;
    if (n == 1 || n % 100 == 0)
      logLine(sfmt("norvale-broker: worker not reading: %llu mouse moves dropped", static_cast<unsigned long long>(n)));
    return;
  }
  if (sendQ_.push(std::move(item), sendWait) != pushResult::full) return;
  logLine(sfmt("norvale-broker: worker not reading: frame type %d (%zu bytes) dropped after %s", static_cast<int>(t),
               item.payload.size(), durStr(sendWait).c_str()));
}

void workerProc::senderLoop() {
  bool failedBefore = false;
  std::chrono::steady_clock::time_point lastFailLog;
  while (auto next = sendQ_.pop()) {
    workerSend item = std::move(*next);
    if (item.ack) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        *item.ack = true;
      }
      cv_.notify_all();
      continue;
    }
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
  sendQ_.close();
}

void workerProc::kill() {
  if (forceKill_) forceKill_();
}

void workerProc::close() {
  if (closing_.exchange(true)) return;
  send(frameBye, {});
  auto ack = std::make_shared<bool>(false);
  workerSend marker{frameBye, {}, ack};
  if (sendQ_.push(std::move(marker)) == decltype(sendQ_)::pushResult::queued) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, flushWait, [&] { return *ack || done_; });
  }
  // The worker also ends on the end of its input; a sender still waiting for room in
  // the pipe gives up here.
  stdin_->close();
  std::lock_guard<std::mutex> lk(mu_);
  closer_ = std::jthread([this] {
    bool ended;
    {
      std::unique_lock<std::mutex> lk(mu_);
      ended = cv_.wait_for(lk, killAfter, [&] { return done_; });
    }
    if (!ended) {
      kill();
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return done_; });
    }
    if (reap_) reap_();
  });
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

struct workerManager::state {
  std::shared_ptr<workerLauncher> launcher;
  taskSet tasks;        // read tasks, each holding its worker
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
    tasks.run([this, p] { readLoop(p); });
    if (p->audioOut()) tasks.run([this, p] { audioReadLoop(p); });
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

workerManager::~workerManager() { close(); }

void workerManager::close() {
  stop();
  st_->tasks.join();
}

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
