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
#include "app/textutil.h"
#include "desktop/announcers.h"
#include "desktop/desktop_services.h"
#include "media/annexb.h"
#include "media/audio_frames.h"
#include "media/capture_args.h"
#include "media/ltr.h"
#include "media/video.h"
#include "transport/pacer.h"
#include "transport/rtp.h"
#include "transport/track.h"

namespace norvale {
namespace {

constexpr uint32_t audioSSRC = 0x23456789;
constexpr const char* tagPrefix = "norvale-webrtc-host: ";

void hlog(const std::string& s) { logLine(tagPrefix + s); }

class macMedia : public peerMedia, public std::enable_shared_from_this<macMedia> {
 public:
  explicit macMedia(mediaGroup& g) : g_(g), opts_(g.opts) {
    // Starting settings: the options, then the capture command's own flags.
    cur_.fps = opts_.fps;
    cur_.maxWidth = opts_.maxWidth;
    cur_.bitrate = opts_.bitrate;
    cur_.display = 0;
    if (opts_.capture == "exec") {
      auto f = parseCaptureFlags(opts_.captureCmd);
      if (f.fps > 0) cur_.fps = f.fps;
      if (f.maxWidth >= 0) cur_.maxWidth = f.maxWidth;
      if (!f.bitrate.empty()) cur_.bitrate = f.bitrate;
      if (f.display >= 0) cur_.display = f.display;
    }
    video_ = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
    if (!trimSpace(opts_.audioCmd).empty() || opts_.captureAudio) {
      audio_ = std::make_shared<rtpTrack>("audio", "audio/opus", 48000, 2, audioSSRC);
      audioPk_ = std::make_unique<rtpPacketizer>(111, audioSSRC, randomSequenceStart(), randomTimestampStart());
    }
    if (opts_.pace) {
      auto track = video_;
      pacer_ = std::make_unique<rtpPacer>([track](std::span<const rtpPacket> p) { track->writeRTPs(p); },
                                          opts_.paceFactor, parseBitrateBps(opts_.paceMax),
                                          parseBitrateBps(cur_.bitrate));
      pacer_->start();
    }
    desk_ = processDesktop();
    desk_->geometry->setCaptureDisplay(cur_.display);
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
      std::lock_guard<std::mutex> lk(mu_);
      if (cur_.display >= 0 && static_cast<size_t>(cur_.display) >= count) {
        cur_.display = 0;
        desk_->geometry->setCaptureDisplay(0);
      }
      return cur_.display;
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
  }

  ~macMedia() override {
    closedCh_.raise();
    if (pacer_) pacer_->stop();
  }

  // Starts the announcement task; separate from construction so the task can hold a
  // reference to the backend.
  void announceAtStart() {
    std::thread([self = shared_from_this()] {
      self->announceHostInfo();
      self->announceEncoder();
      self->ann_->maybeAnnounceDisplays(true);
    }).detach();
  }

  // ---- peerMedia ----
  void applyClipboard(const std::string& text) override {
    if (!opts_.clipboard || text.empty()) return;
    ann_->applyClipboard(text);
  }

  void applyDisplay(int index) override {
    if (index < 0) return;
    std::shared_ptr<childProcess> proc;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (index == cur_.display) return;
      cur_.display = index;
      restartCap_ = true;
      proc = captureProc_;
    }
    desk_->geometry->setCaptureDisplay(index);
    hlog(sfmt("display change → %d (relaunch capture)", index));
    if (proc) proc->kill();
  }

  void applyQuality(const qualityRequest& q) override {
    std::string bitrateText = q.bitrate > 0 ? std::to_string(q.bitrate) : "";
    bool changed = false;
    std::shared_ptr<childProcess> proc;
    captureSettings s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      int fps = std::min(q.fps, 120);
      if (fps > 0 && fps != cur_.fps) cur_.fps = fps, changed = true;
      if (q.maxWidth >= 0 && q.maxWidth != cur_.maxWidth) cur_.maxWidth = q.maxWidth, changed = true;
      if (!bitrateText.empty()) cur_.bitrate = bitrateText;
      if (changed) restartCap_ = true;
      proc = captureProc_;
      s = cur_;
    }
    if (!bitrateText.empty()) {
      if (pacer_ && q.bitrate > 0) pacer_->setBitrate(q.bitrate);
      announceEncoder();
    }
    if (changed) {
      hlog(sfmt("quality change → fps=%d maxWidth=%d bitrate=%s (relaunch capture)", s.fps, s.maxWidth,
                s.bitrate.c_str()));
      if (proc) proc->kill();
    } else if (!bitrateText.empty()) {
      setBitrate(q.bitrate, "quality preset");
    }
  }

  std::shared_ptr<rtpTrack> audioTrack() override { return audio_; }

  int64_t bitrateCeiling() override {
    std::lock_guard<std::mutex> lk(mu_);
    return parseBitrateBps(cur_.bitrate);
  }

  void close(const std::string& reason) override {
    std::call_once(closeOnce_, [&] {
      closedCh_.raise();
      hlog("[teardown] capture stopped: " + reason);
      std::shared_ptr<childProcess> cap, aud;
      std::shared_ptr<pipeWriter> in;
      {
        std::lock_guard<std::mutex> lk(mu_);
        cap = captureProc_;
        in = captureStdin_;
        aud = audioProc_;
      }
      if (in) in->close();
      if (cap) cap->kill();
      if (aud) aud->kill();
      if (pacer_) pacer_->stop();
    });
  }

  void inject(const inputEvent& ev, const std::string&) override {
    if (!opts_.inject) return;
    desk_->injector->dispatch(ev, tagPrefix);
  }

  void ltrAck(uint32_t id) override { writeCaptureCmd("ltr-ack " + std::to_string(id)); }
  void recoverPicture(bool ltr) override { recover(false, ltr); }
  void requestIDR(bool force) override { recover(force, false); }

  void setBitrate(int64_t bps, const std::string& reason) override {
    bps = std::clamp<int64_t>(bps, 1000000, 60000000);
    if (pacer_) pacer_->setBitrate(bps);
    std::shared_ptr<pipeWriter> in;
    bool hasIDR;
    {
      std::lock_guard<std::mutex> lk(mu_);
      in = captureStdin_;
      hasIDR = captureHasIDR_;
    }
    if (hasIDR && in) {
      std::string err = in->write(sfmt("bitrate %lld\n", static_cast<long long>(bps)));
      if (!err.empty()) hlog("bitrate request failed: " + err);
      else hlog(sfmt("bitrate → %lld bps (%s)", static_cast<long long>(bps), reason.c_str()));
      return;
    }
    hlog(sfmt("bitrate request %lld ignored (backend without control)", static_cast<long long>(bps)));
  }

  void start() override {
    std::call_once(captureOnce_, [&] {
      std::thread([self = shared_from_this()] { self->captureLoop(); }).detach();
      if (audio_ && !opts_.captureAudio && !trimSpace(opts_.audioCmd).empty())
        std::thread([self = shared_from_this()] {
          std::string err = self->runAudio();
          if (!err.empty() && !self->closedCh_.raised()) hlog("audio pipeline ended: " + err);
        }).detach();
      std::thread([self = shared_from_this()] { self->ann_->displayWatch(); }).detach();
      std::thread([self = shared_from_this()] { self->ann_->cursorLoop(); }).detach();
      if (opts_.clipboard) std::thread([self = shared_from_this()] { self->ann_->clipboardSync(); }).detach();
    });
  }

  int64_t videoBytesSent() override { return writer_->sentBytes(); }
  std::shared_ptr<rtpTrack> videoTrack() override { return video_; }

 private:
  void broadcast(const std::string& text) { g_.broadcast(this, text); }

  void announceHostInfo() {
    broadcast(encodeJSON(json{{"t", "hostinfo"}, {"os", platformOS}, {"version", hostVersion}}));
    hlog(std::string("announced hostinfo os=") + platformOS);
  }

  void announceEncoder() {
    if (opts_.capture != "exec" || !opts_.announceEncoder || opts_.cc == "gcc") return;
    int64_t b = bitrateCeiling();
    if (b <= 0) return;
    broadcast(encodeJSON(json{{"t", "encoder"}, {"bitrate", b}}));
    hlog(sfmt("announced encoder bitrate %lld bps (adaptive control enabled)", static_cast<long long>(b)));
  }

  void recover(bool force, bool ltr) {
    std::string cmd = rec_.choose(std::chrono::steady_clock::now(), ltr, force);
    if (cmd.empty()) return;
    if (!force) hlog("[recovery] " + cmd + " (ltr=" + (ltr ? "true" : "false") + ")");
    if (!writeCaptureCmd(cmd)) hlog("PLI received (short-GOP encode covers recovery)");
  }

  // False only when nothing could be attempted (ffmpeg backend or no child yet).
  bool writeCaptureCmd(const std::string& cmd) {
    std::shared_ptr<pipeWriter> in;
    bool hasIDR;
    {
      std::lock_guard<std::mutex> lk(mu_);
      in = captureStdin_;
      hasIDR = captureHasIDR_;
    }
    if (!hasIDR || !in) return false;
    std::string err = in->write(cmd + "\n");
    if (!err.empty()) hlog("capture command " + quoteStr(cmd) + " failed: " + err);
    return true;
  }

  // ---- capture child ----
  std::string runCapture() {
    captureSettings s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      s = cur_;
    }
    bool exec = opts_.capture == "exec";
    bool capAudio = exec && opts_.captureAudio && audio_;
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
    hlog("starting capture: " + joined);

    auto stderrLog = std::make_shared<prefixLogger>(std::string(tagPrefix) + "[capture] ");
    int audioPipe[2] = {-1, -1};
    if (capAudio && pipe2(audioPipe, O_CLOEXEC) != 0) return std::string("audio pipe: ") + strerror(errno);
    spawnOptions so;
    so.stderrTo = stderrLog;
    so.extraFd = audioPipe[1];
    std::string err;
    std::shared_ptr<childProcess> child = childProcess::start(argv, so, err);
    if (!child) {
      for (int fd : audioPipe)
        if (fd >= 0) ::close(fd);
      return "capture process start failed (binary installed?): " + err;
    }
    if (capAudio) {
      ::close(audioPipe[1]);
      int rfd = audioPipe[0];
      std::thread([self = shared_from_this(), rfd] { self->pumpCaptureAudio(rfd); }).detach();
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      captureProc_ = child;
      captureStdin_ = child->stdinWriter();
      captureHasIDR_ = exec;
    }
    bufferedReader reader([&](uint8_t* b, size_t n, std::string& e) { return child->readStdout(b, n, e); }, 1 << 20);
    std::string splitErr = streamAnnexBAccessUnits(
        [&](uint8_t* b, size_t n, std::string& e) { return reader.read(b, n, e); },
        [&](const bytes& au) -> std::string {
          if (closedCh_.raised()) return "session closed";
          return writer_->writeVideoAU(au, s.fps);
        });
    // A run that ends on its own error does not wait for the child to notice.
    if (!splitErr.empty()) child->kill();
    std::string waitErr = child->wait();
    return captureExitError(splitErr, waitErr);
  }

  void captureLoop() {
    int streak = 0;
    for (;;) {
      auto t0 = std::chrono::steady_clock::now();
      std::string err = runCapture();
      auto ran = std::chrono::steady_clock::now() - t0;
      if (closedCh_.raised()) return;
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
      if (streak > 20) {
        hlog(sfmt("[teardown] capture pipeline failed %d× in a row (last run %s): %s — closing all connections",
                  streak, ranText.c_str(), err.c_str()));
        g_.mediaFailed(this, "capture failed: " + err);
        close("capture failed: " + err);
        return;
      }
      hlog(sfmt("[diag] capture ended after %s (%s); relaunching %d/%d (likely a desktop switch)", ranText.c_str(),
                err.c_str(), streak, 20));
      if (closedCh_.waitFor(std::chrono::milliseconds(600))) return;
    }
  }

  // ---- audio ----
  void writeAudioSample(const uint8_t* pkt, size_t n) {
    std::vector<uint8_t> payload(pkt, pkt + n);
    std::vector<rtpPacket> packets;
    {
      std::lock_guard<std::mutex> lk(audioMu_);
      packets = audioPk_->packetize({std::move(payload)}, 960, false);
    }
    for (auto& p : packets) audio_->writeRTP(p.data(), p.size());
  }

  std::string runAudio() {
    auto words = splitArgs(opts_.audioCmd);
    if (words.empty()) return "empty --audio-cmd";
    auto stderrLog = std::make_shared<prefixLogger>(std::string(tagPrefix) + "[audio] ");
    spawnOptions so;
    so.stderrTo = stderrLog;
    std::string err;
    std::shared_ptr<childProcess> child = childProcess::start(words, so, err);
    if (!child) return "audio backend start failed: " + err;
    {
      std::lock_guard<std::mutex> lk(mu_);
      audioProc_ = child;
    }
    if (closedCh_.raised()) child->kill();
    bufferedReader reader([&](uint8_t* b, size_t n, std::string& e) { return child->readStdout(b, n, e); }, 16384);
    auto end = readAudioFrames([&](uint8_t* b, size_t n, std::string& e) { return reader.read(b, n, e); },
                               [&](const uint8_t* p, size_t n) { writeAudioSample(p, n); },
                               [&] { return closedCh_.raised(); });
    if (closedCh_.raised()) {
      child->kill();
      child->wait();
      return "";
    }
    if (end.cleanEnd) {
      child->wait();
      return "";
    }
    return end.err;  // the child is left to exit when its standard input closes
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
                    [&](const uint8_t* p, size_t n) { writeAudioSample(p, n); }, [&] { return closedCh_.raised(); });
    ::close(fd);
  }

  mediaGroup& g_;
  const options opts_;
  std::shared_ptr<rtpTrack> video_, audio_;
  std::unique_ptr<rtpPacer> pacer_;
  std::unique_ptr<videoWriter> writer_;
  std::shared_ptr<desktopServices> desk_;
  std::unique_ptr<announcers> ann_;
  std::unique_ptr<rtpPacketizer> audioPk_;
  std::mutex audioMu_;
  closeSignal closedCh_;
  std::once_flag closeOnce_, captureOnce_;
  recoveryPolicy rec_;

  std::mutex mu_;
  std::shared_ptr<childProcess> captureProc_;
  std::shared_ptr<pipeWriter> captureStdin_;
  bool captureHasIDR_ = false;
  std::shared_ptr<childProcess> audioProc_;
  captureSettings cur_;
  bool restartCap_ = false;
};

}  // namespace

std::shared_ptr<peerMedia> newMacMedia(mediaGroup& g, std::string&) {
  auto m = std::make_shared<macMedia>(g);
  m->announceAtStart();
  return m;
}

}  // namespace norvale
