#include "broker/worker_manager.h"

#include <chrono>
#include <map>

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/task_set.h"
#include "desktop/input_event.h"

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
  // The releases a stall owes go ahead of anything sent after it.
  if (sendQ_.size() < workerSendQueue) leaveStall();
  workerSend item{t, std::move(payload), nullptr};
  auto r = sendQ_.push(std::move(item));
  if (r != pushResult::full) return;  // queued, or the worker's output has ended
  if (isMouseMove(t, item.payload)) {
    uint64_t n = ++sendDrops_;
    if (n == 1 || n % 100 == 0)
      logLine(sfmt("norvale-broker: worker not reading: %llu mouse moves dropped", static_cast<unsigned long long>(n)));
    return;
  }
  {
    // One frame has waited in vain already: the callers (a device's input channel among
    // them) are not held once more for every further frame.
    std::lock_guard<std::mutex> lk(stallMu_);
    if (stalled_) {
      stallDrops_++;
      noteDroppedLocked(t, item.payload);
      return;
    }
  }
  if (sendQ_.push(std::move(item), sendWait) != pushResult::full) return;
  {
    std::lock_guard<std::mutex> lk(stallMu_);
    stalled_ = true;
    stallDrops_++;
    noteDroppedLocked(t, item.payload);
  }
  logLine(
      sfmt("norvale-broker: worker not reading: frame type %d (%zu bytes) dropped after %s; dropping further "
           "frames until it reads again",
           static_cast<int>(t), item.payload.size(), durStr(sendWait).c_str()));
}

void workerProc::noteDroppedLocked(frameType t, const std::vector<uint8_t>& payload) {
  if (t != frameInput) return;
  json v = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!v.is_object()) return;
  auto down = v.find("down");
  auto kind = v.find("t");
  if (down == v.end() || !down->is_boolean() || down->get<bool>() || kind == v.end() || !kind->is_string()) return;
  if (*kind == "key") {
    auto code = v.find("code");
    if (code != v.end() && code->is_number_integer() && isKeyUsage(code->get<int64_t>()))
      dropReleases_.insert(encodeJSON(json{{"b", ""}, {"code", code->get<int64_t>()}, {"down", false}, {"t", "key"}}));
  } else if (*kind == "mbtn") {
    auto b = v.find("b");
    if (b != v.end() && b->is_string() && isMouseButton(b->get<std::string>()))
      dropReleases_.insert(encodeJSON(json{{"b", b->get<std::string>()}, {"code", 0}, {"down", false}, {"t", "mbtn"}}));
  }
}

void workerProc::leaveStall() {
  uint64_t dropped;
  size_t released = 0, lost = 0;
  {
    std::lock_guard<std::mutex> lk(stallMu_);
    if (!stalled_) return;
    stalled_ = false;
    dropped = stallDrops_;
    stallDrops_ = 0;
    // The worker still holds what it never heard released. The releases are queued before
    // the lock is let go (a push never waits), so a device's next press of the same key
    // comes after its release, not before.
    for (const auto& r : dropReleases_) {
      auto res = sendQ_.push(workerSend{frameInput, std::vector<uint8_t>(r.begin(), r.end()), nullptr});
      using pushResult = decltype(sendQ_)::pushResult;
      if (res == pushResult::queued) released++;
      if (res == pushResult::full) lost++;
    }
    dropReleases_.clear();
  }
  logLine(
      sfmt("norvale-broker: worker reading again; %llu frame(s) dropped meanwhile, %zu held key(s)/button(s) "
           "released",
           static_cast<unsigned long long>(dropped), released));
  if (lost > 0) logLine(sfmt("norvale-broker: %zu release(s) not queued: the worker's queue is full again", lost));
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
    if (err.empty()) {
      // The worker reads again and nothing waits: what it holds and never heard released
      // is released now, not only when a device next sends something.
      if (sendQ_.size() == 0) leaveStall();
      continue;
    }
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
  taskSet tasks;        // the launch task, and the read tasks, each holding its worker
  std::mutex launchMu;  // one launch at a time

  std::mutex mu;
  std::condition_variable cv;  // stop, replacement, a delivery ending, a launch asked for
  std::shared_ptr<workerProc> cur;
  uint32_t curTarget = 0;  // the target cur was launched for
  bool curEnded = false;   // cur's output has ended
  std::shared_ptr<const frameSink> sink;
  std::shared_ptr<const workerEvents> events;
  const void* owner = nullptr;
  uint32_t target = 0;
  bool running = false;   // between start and stop: a worker is wanted
  bool closing = false;   // close: the launch task ends
  bool looping = false;   // the launch task has been started
  bool inFlight = false;  // the launch task is launching for target
  // A launch the task is to make: why ("start", "relaunch", "respawn"; "" for none) and not
  // before when.
  std::string ask;
  std::chrono::steady_clock::time_point askAt;
  std::chrono::milliseconds backoff = launchRetryFirst;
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

  static std::string label(const std::shared_ptr<workerProc>& p, uint32_t tgt) {
    return p->session().empty() ? std::to_string(tgt) : p->session();
  }

  // With mu held: asks the launch task for a launch now; starts the task the first time
  // (true: the caller runs startLoop after leaving mu).
  bool askLocked(const char* why) {
    ask = why;
    askAt = std::chrono::steady_clock::now();
    backoff = launchRetryFirst;
    bool first = !looping;
    looping = true;
    cv.notify_all();
    return first;
  }

  void startLoop() {
    tasks.run([this] { launchLoop(); });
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
    install(p, tgt, onlyWhileRunning);
    return "";
  }

  // Makes p current unless a stop came first, or (onlyWhileRunning) the target moved away
  // from tgt meanwhile: such a worker is closed at once. True when installed.
  bool install(const std::shared_ptr<workerProc>& p, uint32_t tgt, bool onlyWhileRunning) {
    std::shared_ptr<workerProc> prev;
    bool installed = false, moved = false;
    uint32_t now = 0;
    {
      std::unique_lock<std::mutex> lk(mu);
      moved = onlyWhileRunning && target != tgt;
      now = target;
      if (!onlyWhileRunning || (running && !closing && !moved)) {
        prev = cur;
        cur = p;
        curTarget = tgt;
        curEnded = false;
        installed = true;
        if (prev) waitDeliveries(lk, prev.get());
      }
    }
    if (installed) {
      logLine("norvale-broker: worker launched (target=" + label(p, tgt) + ")");
    } else if (moved) {
      logLine(sfmt("norvale-broker: worker launched for target %s, which is no longer the target (%u); replacing it",
                   label(p, tgt).c_str(), now));
    }
    // Even a worker that lost to a stop is read, so that its end is seen and it is reaped.
    startReaders(p);
    if (prev) prev->close();
    if (!installed) p->close();
    return installed;
  }

  // The launch task: makes the launches asked for, one at a time, until close.
  void launchLoop() {
    for (;;) {
      std::string why;
      uint32_t tgt;
      {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
          if (closing) return;
          if (running && !ask.empty()) {
            if (std::chrono::steady_clock::now() >= askAt) break;
            cv.wait_until(lk, askAt);
            continue;
          }
          cv.wait(lk);
        }
        why = ask;
        ask.clear();
        tgt = target;
        // A move back to where the live worker already runs needs no new one.
        if (why == "move" && cur && !curEnded && curTarget == tgt) continue;
        inFlight = true;  // for tgt, which is target unless a move comes meanwhile
      }
      std::shared_ptr<workerProc> p;
      std::string err;
      {
        std::lock_guard<std::mutex> lk(launchMu);
        p = launcher->launch(tgt, err);
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        inFlight = false;
      }
      if (p) {
        if (!install(p, tgt, true)) {
          std::lock_guard<std::mutex> lk(mu);
          // The target moved during the launch: the launch for it follows at once.
          if (running && target != tgt && ask.empty() && !(cur && !curEnded && curTarget == target)) {
            ask = "move";
            askAt = std::chrono::steady_clock::now();
          }
          continue;
        }
        std::shared_ptr<const workerEvents> ev;
        {
          std::lock_guard<std::mutex> lk(mu);
          backoff = launchRetryFirst;
          ev = events;
          // Settle again: the target may have moved while the worker was being installed.
          if (running && target != tgt && ask.empty()) {
            ask = "move";
            askAt = std::chrono::steady_clock::now();
          }
        }
        if (ev && ev->launched) ev->launched();
        continue;
      }
      if (err.empty()) err = "worker launch failed";
      const bool later = launcher->mayWorkLater(err);
      std::shared_ptr<const workerEvents> ev, waitEv;
      std::chrono::milliseconds wait{0};
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!running || closing) continue;
        if (!ask.empty() || target != tgt) {
          // A newer request (or target) is waiting: it goes first, without delay.
          if (ask.empty()) ask = "move";
          askAt = std::chrono::steady_clock::now();
          backoff = launchRetryFirst;
        } else if (later) {
          // The first of a run of such failures is told, so that the devices know they wait.
          if (backoff == launchRetryFirst) waitEv = events;
          wait = backoff;
          ask = why == "start" ? "start" : "retry";
          askAt = std::chrono::steady_clock::now() + backoff;
          backoff = std::min(backoff * 2, launchRetryMax);
        } else {
          ev = events;
        }
      }
      std::string what = why == "move" || why == "retry" ? "relaunch" : why;
      if (wait.count() > 0) {
        logLine(sfmt("norvale-broker: worker %s failed: %s; trying again in %s", what.c_str(), err.c_str(),
                     durStr(wait).c_str()));
      } else {
        logLine("norvale-broker: worker " + what + " failed: " + err);
      }
      if (ev && ev->failed) ev->failed(err);
      if (waitEv && waitEv->waiting) waitEv->waiting(err);
    }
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
      if (cur == p) curEnded = true;
      if (cur != p || !running) return;
    }
    logLine(sfmt("norvale-broker: worker exited unexpectedly; respawning after %s", durStr(respawnAfter).c_str()));
    bool first = false;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, respawnAfter, [&] { return cur != p || !running; });
      if (cur != p || !running || closing) return;
      first = askLocked("respawn");
    }
    if (first) startLoop();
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
      events = nullptr;
      running = false;
      ask.clear();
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
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->closing = true;
  }
  stop();
  st_->tasks.join();
}

void workerManager::setTarget(uint32_t session) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->target = session;
}

void workerManager::start(const void* owner, frameSink sink, workerEvents events) {
  bool first;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->closing) return;
    st_->owner = owner;
    st_->sink = std::make_shared<const frameSink>(std::move(sink));
    st_->events = std::make_shared<const workerEvents>(std::move(events));
    st_->running = true;
    first = st_->askLocked("start");
  }
  if (first) st_->startLoop();
}

std::string workerManager::spawn() { return st_->spawn(false); }

void workerManager::relaunch() {
  bool first;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (!st_->running || st_->closing) return;
    first = st_->askLocked("relaunch");
  }
  if (first) st_->startLoop();
}

workerManager::moveOutcome workerManager::moveTo(uint32_t session) {
  bool first;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    const uint32_t before = st_->target;
    st_->target = session;
    const bool there = st_->cur && !st_->curEnded && st_->curTarget == session;
    const moveOutcome unchanged = there ? moveOutcome::staying : moveOutcome::waiting;
    if (!st_->running || st_->closing) return unchanged;
    // A launch for that session is under way, or waits out its back-off: it stands, and
    // nothing new is asked for.
    if (session != 0 && before == session && (st_->inFlight || !st_->ask.empty())) return unchanged;
    if (session != 0 && there) {
      // Back where the live worker runs: a launch asked for elsewhere is called off.
      if (st_->ask == "move" || st_->ask == "retry") st_->ask.clear();
      return moveOutcome::staying;
    }
    first = st_->askLocked(session == 0 ? "relaunch" : "move");
  }
  if (first) st_->startLoop();
  return moveOutcome::launching;
}

bool workerManager::runsIn(uint32_t session) {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->cur && !st_->curEnded && st_->curTarget == session;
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
