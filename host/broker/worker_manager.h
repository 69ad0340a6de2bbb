// The broker's side of the worker process: the worker handle with its send queue and
// orderly or forced shutdown, the launchers, and the manager that keeps one worker
// running for the current console-session target, respawns it once when it dies, and
// passes the current worker's frames to the broker backend. Launches run on the manager's
// own task, never on the caller's.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/closable_queue.h"
#include "app/process.h"
#include "broker/ipc.h"

namespace norvale {

using frameSink = std::function<void(frameType, std::vector<uint8_t>)>;

// Frames queued for one worker before the sender task writes them.
inline constexpr size_t workerSendQueue = 256;

// One queued item: a frame, or (with ack) a flush marker that carries no frame.
struct workerSend {
  frameType typ = frameBye;
  std::vector<uint8_t> payload;
  std::shared_ptr<bool> ack;  // set by the sender task under the handle's lock
};

// One running worker. Its two tasks, the sender and the one that ends the worker after
// close, belong to it: the destructor joins them. Whoever drops the last reference (the
// manager's read task, normally) therefore waits until the worker has been reaped.
// Locks: mu_ (done and flush acknowledgements) and the send queue's own lock are never
// held together.
class workerProc {
 public:
  using readFn = std::function<long(uint8_t*, size_t, std::string&)>;

  // Takes the descriptors: the write end of the worker's standard input, the read end of
  // its standard output, and the read end of its audio pipe or -1. forceKill kills the
  // process; reap waits for it and releases it.
  workerProc(int stdinFd, int stdoutFd, int audioFd, std::function<void()> forceKill, std::function<void()> reap);
  // The same over existing pipe ends; audioOut may be empty.
  workerProc(std::shared_ptr<pipeWriter> in, readFn out, readFn audioOut, std::function<void()> forceKill,
             std::function<void()> reap);
  ~workerProc();
  workerProc(const workerProc&) = delete;
  workerProc& operator=(const workerProc&) = delete;

  // Queues a frame; never waits longer than 100 ms (mouse moves do not wait at all). After
  // one frame waited in vain, every further frame is dropped at once (counted, one log
  // line) until the queue has room again; then the keys and buttons whose release was
  // dropped are released before anything else (by the sender task once it has emptied
  // the queue, or by the next send, whichever comes first).
  void send(frameType t, std::vector<uint8_t> payload);
  // Starts the sender task once; send does it on first use.
  void startSender();
  // BYE, a flush of the queue (at most 200 ms), standard input closed; a task then
  // waits 2 s for the output to end, kills the worker otherwise, and reaps it.
  // Idempotent; the destructor closes a worker that was not closed.
  void close();

  // For the one task that reads the worker's output, and the one that reads its audio.
  frameReader& out() { return out_; }
  frameReader* audioOut() { return audioOut_.get(); }
  // Raised once the worker's standard output has ended (or can no longer be read).
  void markDone();
  // Kills the worker process at once.
  void kill();
  // The session the launcher started the worker in, as the session manager names it ("" when
  // the launcher has no such name).
  const std::string& session() const { return session_; }
  void setSession(std::string s) { session_ = std::move(s); }

 private:
  void senderLoop();
  // After a stall: the releases of what was held when its release was dropped.
  void noteDroppedLocked(frameType t, const std::vector<uint8_t>& payload);
  void leaveStall();

  std::shared_ptr<pipeWriter> stdin_;
  frameWriter in_;
  frameReader out_;
  std::unique_ptr<frameReader> audioOut_;
  std::function<void()> forceKill_, reap_;
  std::atomic<uint64_t> sendDrops_{0};
  std::atomic<bool> closing_{false};
  closableQueue<workerSend> sendQ_{workerSendQueue};  // closed once the output has ended
  std::string session_;

  // The stall. Lock order: stallMu_, then the send queue's own lock (leaveStall queues the
  // releases under it; a push without a wait never blocks).
  std::mutex stallMu_;
  bool stalled_ = false;
  uint64_t stallDrops_ = 0;
  std::set<std::string> dropReleases_;  // JSON of the releases to send when the stall ends

  std::mutex mu_;
  std::condition_variable cv_;  // done, acks
  bool sending_ = false;        // sender task started
  bool done_ = false;
  std::jthread sender_, closer_;  // started under mu_, joined by the destructor
};

class workerLauncher {
 public:
  virtual ~workerLauncher() = default;
  // Starts a worker for a console session (0: the active one); nullptr and err on failure.
  // A program that cannot be started (not found, not executable for the session's user,
  // credentials refused) is a launch error, not a worker that died.
  virtual std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) = 0;
  // Whether a launch that failed with err may succeed later by itself (a session whose
  // display is not up yet); the manager then tries again with a back-off.
  virtual bool mayWorkLater(const std::string& err) const {
    (void)err;
    return false;
  }
};

// Starts "<exe> worker <args…>" as a plain child: pipes for its standard input and
// output, our standard error, no audio pipe (the worker sends audio on its output). The
// target is ignored.
class localWorkerLauncher : public workerLauncher {
 public:
  localWorkerLauncher(std::string exe, std::vector<std::string> args);
  std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) override;

 private:
  std::string exe_;
  std::vector<std::string> args_;
};

// What the backend that started the manager hears besides the frames, on the manager's
// launch task (outside its locks): a worker became current (for settings the new one
// must get), a launch failed and is to be tried again (err; once per run of such
// failures), and the manager gave up launching one (err) until the next change.
struct workerEvents {
  std::function<void()> launched;
  std::function<void(const std::string&)> failed;
  std::function<void(const std::string&)> waiting;
};

// Back-off between launches that may work later: 1 s, doubled up to 10 s.
inline constexpr std::chrono::milliseconds launchRetryFirst{1000};
inline constexpr std::chrono::milliseconds launchRetryMax{10000};

// Tasks: the launch task, the read tasks of every worker (and the respawns they ask for)
// belong to the manager; finished ones are joined as new ones start, the rest by close and
// the destructor. Locks: launchMu (one launch at a time) and mu are never held together.
class workerManager {
 public:
  explicit workerManager(std::shared_ptr<workerLauncher> launcher);
  // Closes.
  ~workerManager();
  workerManager(const workerManager&) = delete;
  workerManager& operator=(const workerManager&) = delete;

  // The console session of later launches; starts nothing.
  void setTarget(uint32_t session);
  // Records owner, sink and events, allows respawns, and has the launch task start a
  // worker; returns at once. The sink gets the current worker's frames on its read tasks;
  // it must not block long and must not call start, spawn or relaunch. Launch failures are
  // logged; one that may work later is tried again (1 s, 2 s, 4 s … at most 10 s apart)
  // while the manager runs and the target stays; any other ends the tries until the next
  // relaunch, target or start, and events.failed hears it.
  void start(const void* owner, frameSink sink, workerEvents events = {});
  // Launches a worker on the calling thread and makes it current; the previous one is
  // closed. Once spawn has returned, no frame of the previous worker reaches the sink. ""
  // or the launch error.
  std::string spawn();
  // While the manager runs, has the launch task replace the current worker, or start one
  // when none is current.
  void relaunch();
  // Sets the target and, while the manager runs, has a worker started there, unless the
  // current one already runs in that (non-zero) session or a launch for it is under way or
  // waiting out its back-off. Says, in the same step, whether a launch was asked for or a
  // live worker already runs for the target.
  enum class moveOutcome { launching, staying, waiting };
  moveOutcome moveTo(uint32_t session);
  // A live current worker runs for that target.
  bool runsIn(uint32_t session);
  // Queues a frame to the current worker; dropped when there is none.
  void send(frameType t, std::vector<uint8_t> payload);
  void send(frameType t, std::string_view payload);
  // Closes the current worker and refuses respawns until the next start.
  void stop();
  // stop, only when owner is the one that called start.
  void release(const void* owner);
  // stop, then waits until every worker has ended and every read task has finished (a
  // worker that ignores the end of its input is killed 2 s after it). Idempotent; not from
  // the sink.
  void close();

  struct state;

 private:
  std::shared_ptr<state> st_;
};

}  // namespace norvale
