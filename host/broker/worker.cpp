#include "broker/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/close_signal.h"
#include "app/jsonutil.h"
#include "app/log.h"
#include "app/options.h"
#include "app/process.h"
#include "app/textutil.h"
#include "broker/ipc.h"
#include "desktop/announcers.h"
#include "desktop/desktop_services.h"
#include "desktop/desktop_watch.h"
#include "media/audio_frames.h"
#include "media/capture_args.h"
#include "media/capture_control.h"
#include "session/peers.h"

namespace norvale {

namespace {

constexpr const char* tagPrefix = "norvale-worker: ";

void wlog(const std::string& s) { logLine(tagPrefix + s); }

class worker {
 public:
  worker(options o, workerExtra extra) : opts_(std::move(o)), extra_(extra), out_(1) {}

  int run();

 private:
  // ---- inbound ----
  void readLoop();
  void handleInput(const std::string& payload);
  void handleCtrl(const std::string& line);
  void relaunchIf(const std::function<bool(captureSettings&)>& apply);

  // ---- outbound ----
  // A broken pipe to the broker ends the worker through its input, not here.
  void send(frameType t, std::string_view payload) { (void)out_.writeFrame(t, payload); }
  void emitHostInfo();
  void emitEncoder();
  void emitReady();
  void emitCaptureBlind(bool blind);
  void watchCaptureState(const std::string& line);

  // ---- tasks ----
  std::string onAU(const bytes& au);
  void audioLoop();
  void close();

  const options opts_;
  const workerExtra extra_;
  frameWriter out_;
  std::unique_ptr<frameWriter> audioPipe_;  // the dedicated audio pipe, when usable
  frameWriter* audioOut_ = &out_;
  std::shared_ptr<desktopServices> desk_;
  std::unique_ptr<announcers> ann_;
  std::unique_ptr<captureControl> capture_;
  closeSignal closedCh_;
  std::once_flag closeOnce_, readyOnce_;

  std::mutex mu_;
  std::shared_ptr<childProcess> audioCmd_;
  bool captureBlind_ = false;
};

int worker::run() {
  const captureSettings start = startingCaptureSettings(opts_);
  desk_ = processDesktop();
  desk_->geometry->setCaptureDisplay(start.display);

  if (extra_.audioOutHandle != 0) {
    uint64_t h = extra_.audioOutHandle;
    int fd = h <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int>(h) : -1;
    if (fd > 2 && fcntl(fd, F_GETFD) != -1) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      audioPipe_ = std::make_unique<frameWriter>(fd);
      audioOut_ = audioPipe_.get();
      wlog(sfmt("audio on dedicated pipe (handle=%llu)", static_cast<unsigned long long>(h)));
    } else {
      wlog(sfmt("audio-out-handle %llu invalid; audio shares the main pipe", static_cast<unsigned long long>(h)));
    }
  }
  wlog(sfmt("starting pid=%d capture=%s inject=%s clipboard=%s", static_cast<int>(getpid()), opts_.capture.c_str(),
            opts_.inject ? "true" : "false", opts_.clipboard ? "true" : "false"));
  emitHostInfo();

  announcerConfig ac;
  ac.logPrefix = tagPrefix;
  ac.worker = true;
  ac.clipboardSync = opts_.clipboard;
  if (opts_.capture == "exec") ac.captureCommand = opts_.captureCmd;
  ac.deliver = [this](const std::string& kind, const std::string& text) {
    frameType t = kind == "cursor" ? frameCursor : kind == "clipboard" ? frameClipboard : frameDisplays;
    return out_.writeFrame(t, text).empty();
  };
  ac.waitClosed = closedCh_.waiter();
  ac.pointer = desk_->pointer;
  ac.clipboard = desk_->clipboard;
  ac.probe = desk_->probe;
  ac.clampDisplay = [this](size_t count) {
    return capture_->clampDisplay(count, [this](int d) { desk_->geometry->setCaptureDisplay(d); });
  };
  ann_ = std::make_unique<announcers>(std::move(ac));

  captureHooks ch;
  ch.logPrefix = tagPrefix;
  ch.worker = true;
  ch.onAU = [this](const bytes& au, int) { return onAU(au); };
  ch.onStderrLine = [this](const std::string& line) { watchCaptureState(line); };
  ch.started = [this] { emitEncoder(); };
  capture_ = std::make_unique<captureControl>(opts_, start, std::move(ch), closedCh_);

  std::vector<std::thread> tasks;
  tasks.emplace_back([this] { capture_->loop(); });
  if (!trimSpace(opts_.audioCmd).empty()) tasks.emplace_back([this] { audioLoop(); });
  tasks.emplace_back([this] { ann_->cursorLoop(); });
  tasks.emplace_back([this] { ann_->clipboardSync(); });
  tasks.emplace_back([this] { ann_->displayWatch(true); });
  tasks.push_back(startSecureDesktopWatch(closedCh_.waiter(), [](bool secure) {
    wlog(std::string("input desktop secure=") + (secure ? "true" : "false"));
  }));

  readLoop();
  closedCh_.waitFor(std::chrono::hours(24 * 365));
  for (auto& t : tasks) t.join();
  wlog("exited");
  return 0;
}

// ---- inbound ----

void worker::readLoop() {
  frameReader in(0);
  for (;;) {
    frameType t;
    std::vector<uint8_t> payload;
    std::string err;
    auto r = in.readFrame(t, payload, err);
    if (r == frameReader::result::end) {
      wlog("broker closed IPC; shutting down");
      close();
      return;
    }
    if (r == frameReader::result::error) {
      wlog("IPC read error: " + err + "; shutting down");
      close();
      return;
    }
    std::string text(payload.begin(), payload.end());
    switch (t) {
      case frameClipboard:
        ann_->applyClipboard(text);
        break;
      case frameInput:
        handleInput(text);
        break;
      case frameCtrl:
        handleCtrl(text);
        break;
      case frameBye:
        wlog("received BYE; shutting down");
        close();
        return;
      default:
        wlog(sfmt("ignoring unexpected inbound frame type %d", static_cast<int>(t)));
    }
  }
}

void worker::handleInput(const std::string& payload) {
  inputEvent ev;
  if (!decodeInputEvent(payload, ev)) {
    wlog("[input] unparsable: " + payload);
    return;
  }
  if (opts_.logInput) wlog("[input] " + payload);
  if (!opts_.inject) return;
  desk_->injector->dispatch(ev, tagPrefix);
}

void worker::handleCtrl(const std::string& line) {
  workerCtrl c = parseWorkerCtrl(line);
  switch (c.k) {
    case workerCtrl::none:
      return;
    case workerCtrl::unknown:
      wlog("[ctrl] unknown: " + quoteStr(line));
      return;
    case workerCtrl::idr:
      capture_->writeCommand("idr");
      return;
    case workerCtrl::ltrRefresh:
      capture_->writeCommand("ltr-refresh");
      return;
    case workerCtrl::ltrAck:
      capture_->writeCommand("ltr-ack " + c.argument);
      return;
    case workerCtrl::bitrate:
      capture_->change([&](captureSettings& s) {
        s.bitrate = c.argument;
        return false;
      });
      capture_->writeCommand("bitrate " + c.argument);
      emitEncoder();
      return;
    case workerCtrl::fps:
      relaunchIf([&](captureSettings& s) {
        if (s.fps == c.value) return false;
        s.fps = static_cast<int>(c.value);
        return true;
      });
      return;
    case workerCtrl::maxWidth:
      relaunchIf([&](captureSettings& s) {
        if (s.maxWidth == c.value) return false;
        s.maxWidth = static_cast<int>(c.value);
        return true;
      });
      return;
    case workerCtrl::display:
      relaunchIf([&](captureSettings& s) {
        if (s.display == c.value) return false;
        s.display = static_cast<int>(c.value);
        desk_->geometry->setCaptureDisplay(s.display);
        return true;
      });
      return;
  }
}

void worker::relaunchIf(const std::function<bool(captureSettings&)>& apply) {
  captureSettings s;
  if (!capture_->change(apply, &s)) return;
  wlog(sfmt("quality change → fps=%d maxWidth=%d bitrate=%s display=%d (relaunch capture)", s.fps, s.maxWidth,
            s.bitrate.c_str(), s.display));
}

// ---- outbound ----

void worker::emitHostInfo() {
  send(frameHostInfo, encodeJSON(json{{"t", "hostinfo"}, {"os", platformOS}, {"version", hostVersion}}));
}

void worker::emitEncoder() {
  if (opts_.capture != "exec" || !opts_.announceEncoder) return;
  int64_t b = parseBitrateBps(capture_->settings().bitrate);
  if (b <= 0) return;
  send(frameEncoder, encodeJSON(json{{"t", "encoder"}, {"bitrate", b}}));
}

void worker::emitReady() {
  std::call_once(readyOnce_, [&] {
    send(frameReady, std::string_view());
    wlog("capture READY");
  });
}

void worker::emitCaptureBlind(bool blind) {
  uint8_t b = blind ? 1 : 0;
  if (out_.writeFrame(frameCaptureBlind, std::span<const uint8_t>(&b, 1)).empty())
    wlog(std::string("capture blind=") + (blind ? "true" : "false") + " (client overlay follows)");
}

void worker::watchCaptureState(const std::string& line) {
  bool blind;
  if (line.find("[capture-state] blind") != std::string::npos)
    blind = true;
  else if (line.find("[capture-state] live") != std::string::npos)
    blind = false;
  else
    return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (captureBlind_ == blind) return;
    captureBlind_ = blind;
  }
  emitCaptureBlind(blind);
}

// ---- tasks ----

std::string worker::onAU(const bytes& au) {
  if (closedCh_.raised()) return "worker closed";
  std::string err = out_.writeFrame(frameVideo, std::span<const uint8_t>(au.data(), au.size()));
  if (!err.empty()) return err;
  emitReady();
  return "";
}

void worker::audioLoop() {
  audioRunHooks h;
  h.logPrefix = tagPrefix;
  h.onPacket = [this](const uint8_t* p, size_t n) {
    return audioOut_->writeFrame(frameAudio, std::span<const uint8_t>(p, n));
  };
  h.closed = [this] { return closedCh_.raised(); };
  h.record = [this](std::shared_ptr<childProcess> c) {
    std::lock_guard<std::mutex> lk(mu_);
    audioCmd_ = std::move(c);
  };
  while (!closedCh_.raised()) {
    std::string err = runAudio(opts_.audioCmd, h);
    if (closedCh_.raised()) return;
    wlog("audio pipeline ended (" + (err.empty() ? std::string("<nil>") : err) + "); restarting");
    if (closedCh_.waitFor(std::chrono::seconds(1))) return;
  }
}

void worker::close() {
  std::call_once(closeOnce_, [&] {
    closedCh_.raise();
    capture_->stop();
    std::shared_ptr<childProcess> audio;
    {
      std::lock_guard<std::mutex> lk(mu_);
      audio = audioCmd_;
    }
    if (audio) audio->kill();
  });
}

}  // namespace

int runWorker(const std::string&, const std::vector<std::string>& args) {
  options o;
  workerExtra extra;
  flagSet fs("worker");
  registerWorkerFlags(fs, o, extra);
  fs.parseOrExit(args);
  // Started by the service, standard error is its agent.log: kept below the size limit.
  adoptStderrLogFile();
  signal(SIGPIPE, SIG_IGN);
  worker w(o, extra);
  int rc = w.run();
  fflush(stderr);
  return rc;
}

}  // namespace norvale
