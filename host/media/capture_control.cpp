#include "media/capture_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "app/process.h"
#include "app/textutil.h"

namespace norvale {

captureControl::captureControl(options opts, captureSettings start, captureHooks hooks, const closeSignal& closed)
    : opts_(std::move(opts)), hooks_(std::move(hooks)), closed_(closed), cur_(std::move(start)) {}

captureControl::~captureControl() { stop(); }

void captureControl::log(const std::string& msg) const { logLine(hooks_.logPrefix + msg); }

captureSettings captureControl::settings() {
  std::lock_guard<std::mutex> lk(mu_);
  return cur_;
}

bool captureControl::change(const std::function<bool(captureSettings&)>& apply, captureSettings* after) {
  std::shared_ptr<childProcess> proc;
  bool changed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    changed = apply(cur_);
    if (changed) {
      restartCap_ = true;
      proc = proc_;
    }
    if (after) *after = cur_;
  }
  if (proc) proc->kill();
  return changed;
}

int captureControl::clampDisplay(size_t count, const std::function<void(int)>& reset) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cur_.display >= 0 && static_cast<size_t>(cur_.display) >= count) {
    cur_.display = 0;
    reset(0);
  }
  return cur_.display;
}

bool captureControl::acceptsCommands() {
  std::lock_guard<std::mutex> lk(mu_);
  return hasIDR_ && stdin_;
}

bool captureControl::writeCommand(const std::string& cmd) {
  std::shared_ptr<pipeWriter> in;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!hasIDR_) return false;
    in = stdin_;
  }
  if (!in) return false;
  std::string err = in->write(cmd + "\n");
  if (!err.empty()) {
    if (hooks_.worker)
      log("capture stdin write failed: " + err);
    else
      log("capture command " + quoteStr(cmd) + " failed: " + err);
  }
  return true;
}

void captureControl::stop() {
  std::shared_ptr<childProcess> proc;
  std::shared_ptr<pipeWriter> in;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    proc = proc_;
    in = stdin_;
  }
  if (in) in->close();
  if (proc) proc->kill();
}

std::string captureControl::runCapture() {
  captureSettings s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = cur_;
    // Whatever changed so far is in s; a change from now on relaunches this run.
    restartCap_ = false;
  }
  const bool exec = opts_.capture == "exec";
  const bool capAudio = exec && static_cast<bool>(hooks_.captureAudio);
  std::vector<std::string> argv;
  if (exec) {
    std::string err;
    argv = buildExecArgs(opts_, s, capAudio, err);
    if (!err.empty()) return err;
  } else {
    argv = buildFfmpegArgs(opts_, s);
  }
  std::string joined;
  for (auto& w : argv) joined += (joined.empty() ? "" : " ") + w;
  log("starting capture: " + joined);

  auto stderrLog = std::make_shared<prefixLogger>(hooks_.logPrefix + "[capture] ", hooks_.onStderrLine);
  int audioPipe[2] = {-1, -1};
  if (capAudio && pipe2(audioPipe, O_CLOEXEC) != 0) return std::string("audio pipe: ") + strerror(errno);
  spawnOptions so;
  so.stderrTo = stderrLog;
  so.extraFd = audioPipe[1];
  // While the pacer holds the video back (a path's estimate below what the encoder makes),
  // every unit in this pipe waits its turn: a small pipe keeps that to about one unit
  // instead of the system's 64 KiB.
  so.stdoutPipeBytes = 16384;
  std::string err;
  std::shared_ptr<childProcess> child = childProcess::start(argv, so, err);
  if (!child) {
    for (int fd : audioPipe)
      if (fd >= 0) ::close(fd);
    return "capture process start failed (binary installed?): " + err;
  }
  if (capAudio) {
    ::close(audioPipe[1]);
    hooks_.captureAudio(audioPipe[0]);
  }
  bool killNow;
  {
    std::lock_guard<std::mutex> lk(mu_);
    proc_ = child;
    stdin_ = child->stdinWriter();
    hasIDR_ = exec;
    // A settings change or a stop that came while the child was starting did not see it.
    killNow = restartCap_ || stopped_ || closed_.raised();
  }
  if (killNow) {
    child->stdinWriter()->close();
    child->kill();
  } else if (hooks_.started) {
    hooks_.started();
  }

  // A read never returns more than the pipe holds (16 KiB, above), so a larger buffer would
  // only be resident memory that is never filled.
  bufferedReader reader([&](uint8_t* b, size_t n, std::string& e) { return child->readStdout(b, n, e); }, 64 << 10);
  std::string splitErr =
      streamAnnexBAccessUnits([&](uint8_t* b, size_t n, std::string& e) { return reader.read(b, n, e); },
                              [&](const bytes& au) { return hooks_.onAU(au, s.fps); });
  // A run that ends on its own error does not wait for the child to notice.
  if (!splitErr.empty()) child->kill();
  std::string waitErr = child->wait();
  return captureExitError(splitErr, waitErr);
}

std::chrono::milliseconds captureControl::workerDelay(int streak) const {
  auto d = hooks_.firstDelay;
  for (int i = 1; i < streak && d < hooks_.maxDelay; i++) d *= 2;
  return std::min(d, hooks_.maxDelay);
}

void captureControl::loop() {
  constexpr int giveUpAfter = 20;
  int streak = 0;
  for (;;) {
    auto t0 = std::chrono::steady_clock::now();
    std::string err = runCapture();
    auto ran = std::chrono::steady_clock::now() - t0;
    if (closed_.raised()) return;
    bool restart;
    {
      std::lock_guard<std::mutex> lk(mu_);
      restart = restartCap_;
      restartCap_ = false;
    }
    if (restart) {
      streak = 0;
      continue;
    }
    streak = ran < std::chrono::seconds(20) ? streak + 1 : 1;
    std::string ranText = durStrMs(ran);
    std::chrono::milliseconds delay = hooks_.firstDelay;
    if (hooks_.worker) {
      delay = workerDelay(streak);
      log(sfmt("capture ended after %s (%s); relaunching in %s (consecutive fail #%d)", ranText.c_str(), err.c_str(),
               durStr(delay).c_str(), streak));
    } else {
      if (streak > giveUpAfter) {
        log(sfmt("[teardown] capture pipeline failed %d× in a row (last run %s): %s — closing all connections", streak,
                 ranText.c_str(), err.c_str()));
        if (hooks_.gaveUp) hooks_.gaveUp("capture failed: " + err);
        return;
      }
      log(sfmt("[diag] capture ended after %s (%s); relaunching %d/%d (likely a desktop switch)", ranText.c_str(),
               err.c_str(), streak, giveUpAfter));
    }
    if (closed_.waitFor(delay)) return;
  }
}

}  // namespace norvale
