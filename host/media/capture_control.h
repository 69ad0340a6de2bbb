// Control of the capture child, shared by its two owners: the direct backend and the
// worker. One object per owner: the settings of the next launch, the running child, line
// commands to it, one run from launch to exit, and the relaunch loop.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/close_signal.h"
#include "app/options.h"
#include "media/annexb.h"
#include "media/capture_args.h"

namespace norvale {

class childProcess;
class pipeWriter;

struct captureHooks {
  // "norvale-webrtc-host: " (direct backend) or "norvale-worker: ".
  std::string logPrefix = "norvale-webrtc-host: ";
  // The worker's relaunch policy: a growing delay and never giving up.
  bool worker = false;
  // One access unit of the running child, launched at frame rate fps; an error ends the run.
  std::function<std::string(const bytes& au, int fps)> onAU;
  // Every complete standard-error line of the child (the worker's capture-state watch).
  std::function<void(const std::string& line)> onStderrLine;
  // After every successful launch, once the child is recorded.
  std::function<void()> started;
  // Capture audio (direct backend): the read end of the child's audio pipe, descriptor 3 of
  // the child. The callee owns the descriptor. Null: no audio pipe.
  std::function<void(int fd)> captureAudio;
  // The direct backend's give-up, after the teardown line, with the reason.
  std::function<void(const std::string& reason)> gaveUp;
  // Delays of the worker's relaunch policy; tests shorten them.
  std::chrono::milliseconds firstDelay{600};
  std::chrono::milliseconds maxDelay{5000};
};

class captureControl {
 public:
  captureControl(options opts, captureSettings start, captureHooks hooks, const closeSignal& closed);
  ~captureControl();

  // The relaunch loop; returns when the owner closed or (direct backend) it gave up.
  void loop();
  // One run of the child from launch to exit; never "".
  std::string runCapture();

  // Applies a settings change under the lock. When apply reports a change, the running
  // child is killed and the loop relaunches at once with the new settings; a launch that
  // was in flight meanwhile is killed as soon as it is recorded. Returns whether anything
  // changed; after holds the settings as they are now.
  bool change(const std::function<bool(captureSettings&)>& apply, captureSettings* after = nullptr);
  captureSettings settings();
  // For a display list of count displays: a captured display beyond it becomes display 0
  // (reset is told, under the lock) without relaunching the running child, which keeps its
  // display until its next launch. Returns the display the next launch uses.
  int clampDisplay(size_t count, const std::function<void(int display)>& reset);

  // Writes one command line to the child ("\n" is added). False when nothing could be
  // attempted: the ffmpeg backend, or no child yet. A write error is logged.
  bool writeCommand(const std::string& cmd);
  // Whether commands can reach the child (exec backend with a recorded child).
  bool acceptsCommands();

  // Closes the child's standard input and kills it; later launches are killed at once.
  // Idempotent; the owner raises its close signal first.
  void stop();

 private:
  std::chrono::milliseconds workerDelay(int streak) const;
  void log(const std::string& msg) const;

  const options opts_;
  const captureHooks hooks_;
  const closeSignal& closed_;

  std::mutex mu_;
  captureSettings cur_;
  std::shared_ptr<childProcess> proc_;
  std::shared_ptr<pipeWriter> stdin_;
  bool hasIDR_ = false;
  // A change arrived after the current run read its settings.
  bool restartCap_ = false;
  bool stopped_ = false;
};

}  // namespace norvale
