#include "broker/broker_media.h"

#include <algorithm>
#include <utility>

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/textutil.h"
#include "broker/worker_manager.h"
#include "media/annexb.h"
#include "media/audio_track.h"
#include "media/capture_args.h"
#include "media/video.h"
#include "transport/pacer.h"
#include "transport/track.h"

namespace norvale {

namespace {

constexpr const char* tagPrefix = "norvale-broker: ";

void blog(const std::string& s) { logLine(tagPrefix + s); }

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

brokerMedia::brokerMedia(mediaGroup* g, std::shared_ptr<workerManager> wm)
    : g_(g), opts_(g ? g->opts : options{}), wm_(std::move(wm)) {
  // The worker starts from the same settings; the frame rate stamps the video, the
  // bitrate is the first ceiling.
  const captureSettings start = startingCaptureSettings(opts_);
  const int fps = start.fps;
  const std::string& bitrate = start.bitrate;
  video_ = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
  if (!trimSpace(opts_.audioCmd).empty()) audio_ = std::make_unique<opusTrackWriter>();
  curFPS_ = fps;
  ccCeiling_ = parseBitrateBps(bitrate);
  if (opts_.pace) {
    pacer_ = std::make_unique<rtpPacer>(trackWriter(video_), opts_.paceFactor, parseBitrateBps(opts_.paceMax),
                                        parseBitrateBps(bitrate));
  }
  videoWriter::hooks h;
  h.ltrOn = [this] { return g_ && g_->ltrOn.load(); };
  h.resetAcks = [this] {
    if (g_) g_->acks.reset();
  };
  h.announce = [this](const std::string& m) { broadcast(m); };
  writer_ = std::make_unique<videoWriter>(video_, pacer_.get(), std::move(h));
}

brokerMedia::~brokerMedia() {
  closedCh_.raise();
  videoCh_.close();
  if (pacer_) pacer_->stop();
  tasks_.join();
  if (pacer_) pacer_->join();
}

void brokerMedia::startPump() {
  std::call_once(pumpOnce_, [&] {
    if (pacer_) pacer_->start();
    tasks_.run([this] { videoPump(); });
  });
}

std::shared_ptr<peerMedia> newBrokerMedia(mediaGroup& g, const std::shared_ptr<workerManager>& wm, std::string&) {
  auto m = std::make_shared<brokerMedia>(&g, wm);
  m->startPump();
  return m;
}

// ---- peerMedia ----

void brokerMedia::start() {
  std::weak_ptr<brokerMedia> weak = shared_from_this();
  workerEvents ev;
  ev.launched = [weak] {
    if (auto self = weak.lock()) self->resendSettings();
  };
  ev.failed = [weak](const std::string&) {
    if (auto self = weak.lock()) self->notifyWorkerFailed();
  };
  ev.waiting = [weak](const std::string&) {
    if (auto self = weak.lock()) self->notifyWaiting();
  };
  // The launch runs on the manager's task: the caller (a peer connection's callback)
  // goes on at once.
  wm_->start(
      this,
      [weak](frameType t, std::vector<uint8_t> payload) {
        if (auto self = weak.lock()) self->workerSink(t, std::move(payload));
      },
      std::move(ev));
}

void brokerMedia::resendSettings() {
  chosenSettings c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = chosen_;
  }
  // A new worker starts from its command line; the devices and the pacer believe what
  // they chose.
  if (c.fps > 0) sendCtrl("fps " + std::to_string(c.fps));
  if (c.maxWidth >= 0) sendCtrl("maxwidth " + std::to_string(c.maxWidth));
  if (c.bitrate > 0) sendCtrl("bitrate " + std::to_string(c.bitrate));
  if (c.display >= 0) sendCtrl("display " + std::to_string(c.display));
}

void brokerMedia::notifyWorkerFailed() {
  broadcast(encodeJSON(json{{"t", "switching"}, {"on", true}, {"reason", "worker_failed"}}));
}

void brokerMedia::inject(const inputEvent&, const std::string& raw) { wm_->send(frameInput, raw); }

void brokerMedia::applyQuality(const qualityRequest& q) {
  if (q.fps > 0) setFPS(q.fps);
  if (q.maxWidth >= 0) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      chosen_.maxWidth = q.maxWidth;
    }
    sendCtrl("maxwidth " + std::to_string(q.maxWidth));
  }
  if (q.bitrate > 0) {
    ccCeiling_ = q.bitrate;
    encoderPending_ = true;
    setBitrate(q.bitrate, "quality preset");
  }
}

void brokerMedia::applyDisplay(int index) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    chosen_.display = index;
  }
  sendCtrl("display " + std::to_string(index));
}

void brokerMedia::applyClipboard(const std::string& text) { wm_->send(frameClipboard, text); }

std::shared_ptr<rtpTrack> brokerMedia::audioTrack() { return audio_ ? audio_->track() : nullptr; }

void brokerMedia::setBitrate(int64_t bps, const std::string&) {
  bps = std::clamp<int64_t>(bps, 1000000, 60000000);
  {
    std::lock_guard<std::mutex> lk(mu_);
    chosen_.bitrate = bps;
  }
  if (pacer_) pacer_->setBitrate(bps);
  sendCtrl("bitrate " + std::to_string(bps));
}

void brokerMedia::limitPacing(int64_t bps) {
  if (pacer_) pacer_->setLimit(bps);
}

int64_t brokerMedia::videoHeldNs() { return pacer_ ? pacer_->heldNs() : 0; }

void brokerMedia::ltrAck(uint32_t id) { sendCtrl("ltr-ack " + std::to_string(id)); }

int64_t brokerMedia::videoBytesSent() { return writer_->sentBytes(); }

void brokerMedia::close(const std::string& reason) {
  std::call_once(closeOnce_, [&] {
    closedCh_.raise();
    videoCh_.close();
    blog("[teardown] capture stopped: " + reason);
    if (pacer_) pacer_->stop();
    wm_->release(this);
  });
  tasks_.join();
  if (pacer_) pacer_->join();
}

void brokerMedia::setFPS(int fps) {
  fps = std::clamp(fps, 1, 120);
  {
    std::lock_guard<std::mutex> lk(mu_);
    curFPS_ = fps;
    chosen_.fps = fps;
  }
  sendCtrl("fps " + std::to_string(fps));
}

void brokerMedia::sendCtrl(const std::string& line) { wm_->send(frameCtrl, line); }

void brokerMedia::broadcast(const std::string& text) {
  if (g_) g_->broadcast(this, text);
}

// ---- worker frames ----

void brokerMedia::workerSink(frameType t, std::vector<uint8_t> payload) {
  if (closedCh_.raised()) return;
  switch (t) {
    case frameVideo:
      videoFrame(std::move(payload));
      return;
    case frameAudio:
      if (audio_ && !payload.empty()) {
        // The audio shares the path with the video: what it sends is taken from the video's pacing.
        size_t sent = audio_->write(payload.data(), payload.size());
        if (pacer_ && sent > 0) pacer_->chargeAside(sent);
      }
      return;
    case frameCursor:
    case frameClipboard:
    case frameDisplays:
    case frameHostInfo:
      broadcast(std::string(payload.begin(), payload.end()));
      return;
    case frameEncoder:
      announceEncoder();
      return;
    case frameReady:
      blog("worker READY");
      notifySwitching(false);
      sendCtrl("idr");
      return;
    case frameCaptureBlind:
      notifySecureDesktop(!payload.empty() && payload[0] == 1);
      return;
    default:
      blog(sfmt("ignoring worker frame type %d", static_cast<int>(t)));
  }
}

void brokerMedia::notifySwitching(bool on) { queueSwitching(on, false); }

void brokerMedia::notifyWaiting() { queueSwitching(true, true); }

void brokerMedia::queueSwitching(bool on, bool onlyIfOff) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (onlyIfOff && switchingOn_) return;
    switchingOn_ = on;
    switchingSends_.push_back(on);
    // Another thread is sending: it sends this one too, after the ones before it.
    if (std::exchange(switchingSending_, true)) return;
  }
  // The notices go out in the order the flag took their values, so the devices end with
  // what the flag says, whichever threads raced.
  for (;;) {
    bool next;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (switchingSends_.empty()) {
        switchingSending_ = false;
        return;
      }
      next = switchingSends_.front();
      switchingSends_.pop_front();
    }
    broadcast(encodeJSON(json{{"t", "switching"}, {"on", next}}));
  }
}

void brokerMedia::notifySecureDesktop(bool on) {
  broadcast(encodeJSON(json{{"t", "switching"}, {"on", on}, {"reason", "secure_desktop"}}));
}

void brokerMedia::announceEncoder() {
  if (encoderAnnounced_.exchange(true) && !encoderPending_.exchange(false)) return;
  broadcast(encodeJSON(json{{"t", "encoder"}, {"bitrate", ccCeiling_.load()}}));
}

// ---- video queue and gate ----

void brokerMedia::videoFrame(std::vector<uint8_t> au) {
  const bool idr = annexBHasIDR(au);
  std::vector<uint8_t> rest;
  const bool refresh = takeLTRMeta(au, rest).refresh;
  if (gateUntilIDR_.load()) {
    auto held = std::chrono::nanoseconds(wallNanos() - gateSince_.load());
    if (idr) {
      openVideoGate("IDR");
    } else if (refresh) {
      openVideoGate("LTR refresh");
    } else if (held < gateTimeout) {
      gateSkipped_++;
      return;
    } else {
      openVideoGate("timeout");
      requestRepairIDR();
    }
  }
  if (offerVideo(std::move(au), idr || refresh ? keyWait : std::chrono::milliseconds(0))) return;
  uint64_t n = ++videoDrops_;
  blog(sfmt("video pump backpressured; dropped AU #%llu (holding video until an IDR repairs the reference chain)",
            static_cast<unsigned long long>(n)));
  closeVideoGate();
  requestRepairIDR();
}

// True when queued, or when the backend closed meanwhile.
bool brokerMedia::offerVideo(std::vector<uint8_t>&& au, std::chrono::milliseconds wait) {
  return videoCh_.push(std::move(au), wait) != decltype(videoCh_)::pushResult::full;
}

void brokerMedia::videoPump() {
  while (auto next = videoCh_.pop()) {
    std::vector<uint8_t> au = std::move(*next);
    int fps;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fps = curFPS_;
    }
    std::string err = writer_->writeVideoAU(au, fps);
    if (!err.empty() && !closedCh_.raised()) blog("video write failed: " + err);
  }
}

void brokerMedia::closeVideoGate() {
  bool open = false;
  if (gateUntilIDR_.compare_exchange_strong(open, true)) {
    gateSince_ = wallNanos();
    gateSkipped_ = 0;
  }
}

bool brokerMedia::openVideoGate(const char* reason) {
  bool closed = true;
  if (!gateUntilIDR_.compare_exchange_strong(closed, false)) return false;
  auto held = std::chrono::nanoseconds(wallNanos() - gateSince_.load());
  blog(sfmt("video gate opened by %s after %s, skipped %llu frame(s)", reason, durStrMs(held).c_str(),
            static_cast<unsigned long long>(gateSkipped_.load())));
  return true;
}

// ---- recovery ----

void brokerMedia::recover(bool force, bool ltr) {
  std::string cmd = rec_.choose(std::chrono::steady_clock::now(), ltr, force);
  if (cmd.empty()) return;
  if (!force) blog("[recovery] " + cmd + " (ltr=" + (ltr ? "true" : "false") + ")");
  sendCtrl(cmd);
}

void brokerMedia::requestRepairIDR() {
  auto d = rec_.sinceLastRequest(std::chrono::steady_clock::now());
  if (d >= std::chrono::seconds(1)) {
    recover(false, g_ && g_->ltrOn.load());
    return;
  }
  bool pending = false;
  if (!repairIDRPending_.compare_exchange_strong(pending, true)) return;
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) - d) + std::chrono::milliseconds(1);
  tasks_.run([this, wait] {
    bool closed = closedCh_.waitFor(wait);
    repairIDRPending_ = false;
    if (!closed) requestRepairIDR();
  });
}

}  // namespace norvale
