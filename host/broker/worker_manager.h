// The broker's side of the worker process: the worker handle with its send queue and
// orderly or forced shutdown, the launchers, and the manager that keeps one worker
// running for the current console-session target, respawns it once when it dies, and
// passes the current worker's frames to the broker backend.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  // Queues a frame; never waits longer than 100 ms (mouse moves do not wait at all).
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

 private:
  void senderLoop();

  std::shared_ptr<pipeWriter> stdin_;
  frameWriter in_;
  frameReader out_;
  std::unique_ptr<frameReader> audioOut_;
  std::function<void()> forceKill_, reap_;
  std::atomic<uint64_t> sendDrops_{0};
  std::atomic<bool> closing_{false};
  closableQueue<workerSend> sendQ_{workerSendQueue};  // closed once the output has ended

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
  virtual std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) = 0;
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

// Tasks: the read tasks of every worker (and the respawns they make) belong to the
// manager; finished ones are joined as new ones start, the rest by close and the
// destructor. Locks: launchMu (one launch at a time) and mu are never held together.
class workerManager {
 public:
  explicit workerManager(std::shared_ptr<workerLauncher> launcher);
  // Closes.
  ~workerManager();
  workerManager(const workerManager&) = delete;
  workerManager& operator=(const workerManager&) = delete;

  // The console session of later launches; starts nothing.
  void setTarget(uint32_t session);
  // Records owner and sink, allows respawns, and launches a worker. "" or the launch
  // error. The sink gets the current worker's frames on its read tasks; it must not
  // block long and must not call start, spawn or relaunch.
  std::string start(const void* owner, frameSink sink);
  // Launches a worker and makes it current; the previous one is closed. Once spawn has
  // returned, no frame of the previous worker reaches the sink. "" or the launch error.
  std::string spawn();
  // Replaces the current worker, only when there is one and the manager runs.
  void relaunch();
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
