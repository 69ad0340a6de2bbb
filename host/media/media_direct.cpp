#include "media/media_direct.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/options.h"
#include "app/process.h"
#include "app/task_set.h"
#include "app/textutil.h"
#include "desktop/announcers.h"
#include "desktop/desktop_services.h"
#include "media/annexb.h"
#include "media/audio_frames.h"
#include "media/audio_track.h"
#include "media/capture_args.h"
#include "media/capture_control.h"
#include "media/ltr.h"
#include "media/video.h"
#include "transport/pacer.h"
#include "transport/rtp.h"
#include "transport/track.h"

namespace norvale {
namespace {

constexpr const char* tagPrefix = "norvale-webrtc-host: ";

void hlog(const std::string& s) { logLine(tagPrefix + s); }

// The lowest rate the encoder is given: a path proven short takes the host's congestion
// control down to a few hundred kbit/s.
constexpr int64_t minBitrateBps = 250'000;

// Every task of the backend is in tasks_ and holds a plain pointer to the backend, never an
// owning reference: close joins them (all but the calling task, when a task closes the
// backend), and the destructor joins the rest. The peer group keeps a closed backend until
// it admits the next device or closes, so the last reference never goes on one of these
// tasks. mu_ is the backend's one lock; the pacer and the capture control keep their own,
// which are never taken under it.
class macMedia : public peerMedia {
 public:
  explicit macMedia(mediaGroup& g) : g_(g), opts_(g.opts) {
    const captureSettings start = startingCaptureSettings(opts_);
    video_ = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
    if (!trimSpace(opts_.audioCmd).empty() || opts_.captureAudio) {
      audioOut_ = std::make_unique<opusTrackWriter>();
      audio_ = audioOut_->track();
    }
    if (opts_.pace) {
      pacer_ = std::make_unique<rtpPacer>(trackWriter(video_), opts_.paceFactor, parseBitrateBps(opts_.paceMax),
                                          parseBitrateBps(start.bitrate));
      pacer_->start();
    }
    desk_ = processDesktop();
    desk_->geometry->setCaptureDisplay(start.display);
    announcerConfig ac;
    ac.logPrefix = tagPrefix;
    ac.clipboardSync = opts_.clipboard;
    if (opts_.capture == "exec") ac.captureCommand = opts_.captureCmd;
    ac.deliver = [this](const std::string&, const std::string& text) {
      broadcast(text);
      return true;
    };
    ac.waitClosed = closedCh_.waiter();
    ac.clampDisplay = [this](size_t count) {
      return capture_->clampDisplay(count, [this](int d) { desk_->geometry->setCaptureDisplay(d); });
    };
    ac.pointer = desk_->pointer;
    ac.clipboard = desk_->clipboard;
    ac.probe = desk_->probe;
    ann_ = std::make_unique<announcers>(std::move(ac));
    videoWriter::hooks h;
    h.ltrOn = [this] { return g_.ltrOn.load(); };
    h.resetAcks = [this] { g_.acks.reset(); };
    h.announce = [this](const std::string& m) { broadcast(m); };
    writer_ = std::make_unique<videoWriter>(video_, pacer_.get(), std::move(h));

    captureHooks ch;
    ch.logPrefix = tagPrefix;
    ch.onAU = [this](const bytes& au, int fps) -> std::string {
      if (closedCh_.raised()) return "session closed";
      return writer_->writeVideoAU(au, fps);
    };
    if (opts_.capture == "exec" && opts_.captureAudio && audio_)
      ch.captureAudio = [this](int fd) { tasks_.run([this, fd] { pumpCaptureAudio(fd); }); };
    ch.gaveUp = [this](const std::string& reason) {
      g_.mediaFailed(this, reason);
      close(reason);
    };
    chosenFps_ = start.fps;
    chosenWidth_ = start.maxWidth;
    capture_ = std::make_unique<captureControl>(opts_, start, std::move(ch), closedCh_);
  }

  ~macMedia() override {
    std::call_once(closeOnce_, [&] { stopAll(); });
    join();
  }

  // Starts the announcement task once the backend is built.
  void announceAtStart() {
    tasks_.run([this] {
      announceHostInfo();
      announceEncoder();
      ann_->maybeAnnounceDisplays(true);
    });
  }

  // ---- peerMedia ----
  void applyClipboard(const std::string& text) override {
    if (!opts_.clipboard || text.empty()) return;
    ann_->applyClipboard(text);
  }

  void applyDisplay(int index) override {
    if (index < 0) return;
    bool changed = capture_->change([&](captureSettings& c) {
      if (index == c.display) return false;
      c.display = index;
      desk_->geometry->setCaptureDisplay(index);
      return true;
    });
    if (changed) hlog(sfmt("display change → %d (relaunch capture)", index));
  }

  void applyQuality(const qualityRequest& q) override {
    std::string bitrateText = q.bitrate > 0 ? std::to_string(q.bitrate) : "";
    captureSettings s;
    bool changed = capture_->change(
        [&](captureSettings& c) {
          int fps = std::min(q.fps, 120);
          if (fps > 0) chosenFps_ = fps;
          if (q.maxWidth >= 0) chosenWidth_ = q.maxWidth;
          if (!bitrateText.empty()) c.bitrate = bitrateText, c.startBitrate.clear();
          return applyChosen(c);
        },
        &s);
    if (!bitrateText.empty()) {
      if (pacer_ && q.bitrate > 0) pacer_->setBitrate(q.bitrate);
      announceEncoder();
    }
    if (changed) {
      hlog(sfmt("quality change → fps=%d maxWidth=%d bitrate=%s (relaunch capture)", s.fps, s.maxWidth,
                s.bitrate.c_str()));
    } else if (!bitrateText.empty()) {
      setBitrate(q.bitrate, "quality preset");
    }
  }

  void limitCapture(int maxWidth, int fps) override {
    captureSettings s;
    bool changed = capture_->change(
        [&](captureSettings& c) {
          limitWidth_ = std::max(maxWidth, 0);
          limitFps_ = std::max(fps, 0);
          return applyChosen(c);
        },
        &s);
    if (changed)
      hlog(sfmt("capture follows the path → fps=%d maxWidth=%d (relaunch capture at %s bps)", s.fps, s.maxWidth,
                s.startBitrate.empty() ? s.bitrate.c_str() : s.startBitrate.c_str()));
  }

  std::shared_ptr<rtpTrack> audioTrack() override { return audio_; }

  int64_t bitrateCeiling() override { return parseBitrateBps(capture_->settings().bitrate); }

  // Stops everything once, then joins every task (the calling one excepted, when a task
  // closes the backend). A second close joins what is left.
  void close(const std::string& reason) override {
    std::call_once(closeOnce_, [&] {
      closedCh_.raise();
      hlog("[teardown] capture stopped: " + reason);
      stopAll();
    });
    join();
  }

  void inject(const inputEvent& ev, const std::string&) override {
    if (!opts_.inject) return;
    desk_->injector->dispatch(ev, tagPrefix);
  }

  void ltrAck(uint32_t id) override { capture_->writeCommand("ltr-ack " + std::to_string(id)); }
  void recoverPicture(bool ltr) override { recover(false, ltr); }
  void requestIDR(bool force) override { recover(force, false); }

  void setBitrate(int64_t bps, const std::string& reason) override {
    bps = std::clamp<int64_t>(bps, minBitrateBps, 60000000);
    if (pacer_) pacer_->setBitrate(bps);
    // A relaunched child starts where the group has the encoder.
    capture_->change([&](captureSettings& c) {
      c.startBitrate = std::to_string(bps);
      return false;
    });
    if (capture_->acceptsCommands()) {
      if (capture_->writeCommand(sfmt("bitrate %lld", static_cast<long long>(bps))))
        hlog(sfmt("bitrate → %lld bps (%s)", static_cast<long long>(bps), reason.c_str()));
      return;
    }
    hlog(sfmt("bitrate request %lld ignored (backend without control)", static_cast<long long>(bps)));
  }

  void limitPacing(int64_t bps) override {
    if (pacer_) pacer_->setLimit(bps);
  }
  int64_t videoHeldNs() override { return pacer_ ? pacer_->heldNs() : 0; }

  void start() override {
    std::call_once(captureOnce_, [&] {
      if (closedCh_.raised()) return;
      tasks_.run([this] { capture_->loop(); });
      if (audio_ && !opts_.captureAudio && !trimSpace(opts_.audioCmd).empty())
        tasks_.run([this] {
          std::string err = runAudioChild();
          if (!err.empty() && !closedCh_.raised()) hlog("audio pipeline ended: " + err);
        });
      // The forced display announcement went out at construction.
      tasks_.run([this] { ann_->displayWatch(false); });
      tasks_.run([this] { ann_->cursorLoop(); });
      if (opts_.clipboard) tasks_.run([this] { ann_->clipboardSync(); });
    });
  }

  int64_t videoBytesSent() override { return writer_->sentBytes(); }
  std::shared_ptr<rtpTrack> videoTrack() override { return video_; }

 private:
  void broadcast(const std::string& text) { g_.broadcast(this, text); }

  // The width the devices chose (0: the source's) capped at limit (0: no cap).
  static int cappedWidth(int chosen, int limit) {
    if (limit <= 0) return chosen;
    return chosen <= 0 ? limit : std::min(chosen, limit);
  }
  // Sets c to the devices' choice under the path's caps; whether that changed c. Runs
  // under the capture control's lock, which guards the chosen and limit fields.
  bool applyChosen(captureSettings& c) const {
    int width = cappedWidth(chosenWidth_, limitWidth_);
    int fps = limitFps_ > 0 ? std::min(chosenFps_, limitFps_) : chosenFps_;
    if (width == c.maxWidth && fps == c.fps) return false;
    c.maxWidth = width;
    c.fps = fps;
    return true;
  }

  // Raises the close signal and ends what the tasks wait on: the capture child, the audio
  // child and the pacer.
  void stopAll() {
    closedCh_.raise();
    capture_->stop();
    std::shared_ptr<childProcess> aud;
    {
      std::lock_guard<std::mutex> lk(mu_);
      aud = audioProc_;
    }
    if (aud) aud->kill();
    if (pacer_) pacer_->stop();
  }

  void join() {
    tasks_.join();
    if (pacer_) pacer_->join();
  }

  void announceHostInfo() {
    broadcast(encodeJSON(json{{"t", "hostinfo"}, {"os", platformOS}, {"version", hostVersion}}));
    hlog(std::string("announced hostinfo os=") + platformOS);
  }

  void announceEncoder() {
    if (opts_.capture != "exec" || !opts_.announceEncoder || opts_.cc == ccMode::gcc) return;
    int64_t b = bitrateCeiling();
    if (b <= 0) return;
    broadcast(encodeJSON(json{{"t", "encoder"}, {"bitrate", b}}));
    hlog(sfmt("announced encoder bitrate %lld bps (adaptive control enabled)", static_cast<long long>(b)));
  }

  void recover(bool force, bool ltr) {
    std::string cmd = rec_.choose(std::chrono::steady_clock::now(), ltr, force);
    if (cmd.empty()) return;
    if (!force) hlog("[recovery] " + cmd + " (ltr=" + (ltr ? "true" : "false") + ")");
    if (!capture_->writeCommand(cmd)) hlog("PLI received (short-GOP encode covers recovery)");
  }

  // ---- audio ----
  // The audio shares the path with the video: what it sends is taken from the video's pacing.
  void writeAudioSample(const uint8_t* pkt, size_t n) {
    size_t sent = audioOut_->write(pkt, n);
    if (pacer_ && sent > 0) pacer_->chargeAside(sent);
  }

  std::string runAudioChild() {
    audioRunHooks h;
    h.logPrefix = tagPrefix;
    h.onPacket = [this](const uint8_t* p, size_t n) {
      writeAudioSample(p, n);
      return std::string();
    };
    h.closed = [this] { return closedCh_.raised(); };
    h.record = [this](std::shared_ptr<childProcess> c) {
      std::lock_guard<std::mutex> lk(mu_);
      audioProc_ = std::move(c);
    };
    return runAudio(opts_.audioCmd, h);
  }

  void pumpCaptureAudio(int fd) {
    bufferedReader reader(
        [fd](uint8_t* b, size_t n, std::string& e) {
          for (;;) {
            ssize_t r = ::read(fd, b, n);
            if (r >= 0) return static_cast<long>(r);
            if (errno == EINTR) continue;
            e = strerror(errno);
            return -1L;
          }
        },
        16384);
    readAudioFrames([&](uint8_t* b, size_t n, std::string& e) { return reader.read(b, n, e); },
                    [&](const uint8_t* p, size_t n) {
                      writeAudioSample(p, n);
                      return std::string();
                    },
                    [&] { return closedCh_.raised(); });
    ::close(fd);
  }

  mediaGroup& g_;
  const options opts_;
  std::shared_ptr<rtpTrack> video_, audio_;
  std::unique_ptr<rtpPacer> pacer_;
  std::unique_ptr<videoWriter> writer_;
  std::shared_ptr<desktopServices> desk_;
  std::unique_ptr<announcers> ann_;
  std::unique_ptr<opusTrackWriter> audioOut_;
  closeSignal closedCh_;
  std::once_flag closeOnce_, captureOnce_;
  recoveryPolicy rec_;

  std::unique_ptr<captureControl> capture_;
  // The frame rate and width the devices chose, and the caps of a slow path (0: none);
  // read and written only inside capture_->change, under its lock.
  int chosenFps_ = 30, chosenWidth_ = 0, limitFps_ = 0, limitWidth_ = 0;

  std::mutex mu_;
  std::shared_ptr<childProcess> audioProc_;

  taskSet tasks_;
};

}  // namespace

std::shared_ptr<peerMedia> newMacMedia(mediaGroup& g, std::string&) {
  auto m = std::make_shared<macMedia>(g);
  m->announceAtStart();
  return m;
}

}  // namespace norvale
