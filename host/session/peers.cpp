#include "session/peers.h"

#include "app/log.h"
#include "transport/cc_drive.h"

namespace norvale {

using clock_t_ = std::chrono::steady_clock;

// ---- peer ----------------------------------------------------------------

void peer::logf(const std::string& text) const { logLine(g.tag + ": [" + label + "] " + text); }

std::string peer::negotiate(const std::string& offer, std::string& answer) {
  pcConfig cfg;
  cfg.ceiling = media->bitrateCeiling();
  cfg.logTag = g.tag + " [" + label + "]";
  cfg.id = id;
  // Every connection is estimated: a device is driven by the host until it adapts on its own.
  cfg.estimators = std::make_shared<estimatorSlot>();
  std::string err;
  auto conn = g.newPC_(cfg, err);
  if (!conn) return err.empty() ? "peer connection could not be created" : err;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) {
      conn->close();
      return "connection closed during setup";
    }
    pc = conn;
  }
  conn->addTrack(media->videoTrack());
  if (auto a = media->audioTrack()) conn->addTrack(a);

  std::weak_ptr<peer> weak = shared_from_this();
  pcCallbacks cb;
  cb.onPictureLoss = [weak] {
    if (auto p = weak.lock()) p->media->recoverPicture(p->g.ltrOn.load());
  };
  cb.onDataChannel = [weak](std::shared_ptr<dataChannel> ch) {
    if (auto p = weak.lock()) p->logf("datachannel " + quoteStr(ch->label()) + " opened by client");
  };
  cb.onOpen = [weak](std::shared_ptr<dataChannel> ch) {
    auto p = weak.lock();
    if (p && ch->label() == "control") p->g.controlOpened(p, ch);
  };
  cb.onMessage = [weak](std::shared_ptr<dataChannel> ch, const std::string& text) {
    auto p = weak.lock();
    if (!p) return;
    if (ch->label() == "input")
      p->g.handleInput(p, ch, text);
    else if (ch->label() == "control")
      p->g.handleControl(p, text);
  };
  cb.onState = [weak](pcState state) {
    if (auto p = weak.lock()) p->onState(state);
  };
  conn->setCallbacks(std::move(cb));
  if (cfg.estimators) startCCDrive(cfg.estimators);
  std::string result = conn->negotiate(offer, g.timing.gatherTimeout, answer);
  // A close during the last step must not be answered as a working session.
  if (result.empty() && isClosed()) result = "connection closed during setup";
  if (!result.empty()) answer.clear();
  return result;
}

// The host's own bitrate drive for this connection, until the peer closes or starts
// adapting on its own; its targets are this peer's bitrate requests. The task belongs to
// the group, which joins it.
void peer::startCCDrive(std::shared_ptr<estimatorSlot> slot) {
  std::string tag = g.tag + " [" + label + "]";
  g.tasks_.run([self = shared_from_this(), slot, tag] {
    auto closed = self->closedCh.waiter();
    auto ended = [&](std::chrono::milliseconds wait) { return closed(wait) || !self->g.drives(self->id); };
    ccDriveHooks hooks;
    hooks.ceiling = [&] { return self->media->bitrateCeiling(); };
    hooks.bytesSent = [&] { return self->media->videoBytesSent(); };
    hooks.onTarget = [&](int64_t bps) {
      if (!self->isClosed()) self->g.peerBitrate(self, bps, "gcc", true);
    };
    hooks.onEstimate = [&](int64_t bps) {
      if (!self->isClosed()) self->g.peerEstimate(self, bps);
    };
    hooks.heldNs = [&] { return self->media->videoHeldNs(); };
    hooks.encoderBps = [&] { return self->g.encoderRateValue(); };
    runCCDrive(ended, *slot, hooks, tag);
  });
}

void peer::onState(pcState state) {
  logf(std::string("peer connection state: ") + pcStateText(state));
  switch (state) {
    case pcState::connected:
      handleConnected();
      break;
    case pcState::disconnected:
      handleDisconnected();
      break;
    case pcState::failed:
      // Reported on the task all connections' checks share, or on the stack's own: the
      // close, which takes the media down with the last device, runs on a task of its own.
      g.tasks_.run([self = shared_from_this()] { self->close("peer failed"); });
      break;
    case pcState::closed:
      close("peer closed");
      break;
    case pcState::new_:
    case pcState::connecting:
      break;
  }
}

void peer::handleConnected() {
  std::optional<clock_t_::duration> away;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (disconnectedAt) away = clock_t_::now() - *disconnectedAt;
    disconnectedAt.reset();
    disconnectSeq++;
  }
  if (away) {
    logf("peer recovered after " + durStrMs(*away));
    media->requestIDR(false);
    return;
  }
  g.peerConnected(shared_from_this());
}

void peer::handleDisconnected() {
  clock_t_::time_point at;
  uint64_t seq;
  {
    std::unique_lock<std::mutex> lk(mu);
    if (disconnectedAt) {
      auto since = clock_t_::now() - *disconnectedAt;
      lk.unlock();
      logf("peer still disconnected for " + durStrMs(since) + "; keeping it");
      return;
    }
    at = clock_t_::now();
    disconnectedAt = at;
    seq = ++disconnectSeq;
  }
  auto grace = g.timing.disconnectGrace;
  logf("peer disconnected; waiting up to " + durStr(grace) + " before closing");
  g.tasks_.run([self = shared_from_this(), at, seq, grace] {
    if (self->closedCh.waitFor(grace)) return;
    std::string reason;
    {
      std::lock_guard<std::mutex> lk(self->mu);
      if (self->disconnectSeq != seq || self->disconnectedAt != at) return;
      reason = "peer disconnected for " + durStrMs(clock_t_::now() - at);
    }
    self->close(reason);
  });
}

void peer::close(const std::string& reason) {
  std::call_once(closeOnce, [&] {
    closedCh.raise();
    std::shared_ptr<peerConnection> conn;
    {
      std::lock_guard<std::mutex> lk(mu);
      closed = true;
      conn = std::move(pc);
    }
    logf("[teardown] connection closed: " + reason);
    if (conn) conn->close();
    g.peerClosed(shared_from_this(), reason);
  });
}

// ---- group ---------------------------------------------------------------

peerGroup::peerGroup(std::string tag, options o, mediaFactory newMedia, pcFactory newPC)
    : mediaGroup(std::move(o)),
      tag(std::move(tag)),
      newMedia_(std::move(newMedia)),
      newPC_(std::move(newPC)),
      roster_(opts.maxClients) {}

peerGroup::~peerGroup() {
  // A group dropped without close (tests do) still ends its peers' tasks: each watches its
  // peer's close signal.
  std::vector<std::shared_ptr<peer>> open;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, p] : peers_) open.push_back(p);
  }
  for (auto& p : open) p->closedCh.raise();
  tasks_.join();
  releaseRetired();
}

void peerGroup::releaseRetired() {
  std::vector<std::shared_ptr<peerMedia>> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old.swap(retired_);
  }
  // A backend whose last reference goes here is destroyed here, joining its tasks.
}

void peerGroup::logf(const std::string& text) const { logLine(tag + ": " + text); }

void peerGroup::recomputeLTR() {
  bool on = opts.ltr && connected_ > 0;
  if (on)
    for (auto& [id, p] : peers_)
      if (p->counted && !p->ltr) on = false;
  ltrOn.store(on);
}

peerGroup::admitResult peerGroup::admit(const std::string& key, const std::string& label, const std::string& name,
                                        bool ltrCapable) {
  releaseRetired();
  admitResult res;
  std::shared_ptr<peerMedia> created, m;
  std::optional<controlChange> change;
  bool replacedSomeone = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      res.err = "host shutting down";
      return res;
    }
    if (!media_) {
      std::string err;
      auto nm = newMedia_(*this, err);
      if (!nm) {
        res.err = err.empty() ? "media backend could not be created" : err;
        return res;
      }
      media_ = nm;
      mediaStarted_ = false;
      sticky_.clear();
      created = nm;
    }
    uint64_t id = nextID_ + 1;
    auto added = roster_.add(id, key, name);
    if (!added.err.empty()) {
      res.err = added.err;
      return res;
    }
    nextID_ = id;
    m = media_;
    res.p = std::make_shared<peer>(*this, id, label, media_, ltrCapable);
    peers_[id] = res.p;
    if (added.replaced) {
      replacedSomeone = true;
      auto it = peers_.find(added.replaced->id);
      if (it != peers_.end()) {
        res.replaced = it->second;
        peers_.erase(it);
      }
    }
    change = std::move(added.change);
  }
  if (created) {
    int64_t ceiling = created->bitrateCeiling();
    std::lock_guard<std::mutex> lk(mu_);
    if (media_ == created) {
      lastBitrate_ = ceiling;
      encoderRate_.reset(ceiling);
    }
  }
  if (change && !replacedSomeone) res.p->logf("joined and took control");
  applyChange(m, change);
  broadcastRoles();
  return res;
}

void peerGroup::peerConnected(const std::shared_ptr<peer>& p) {
  std::shared_ptr<peerMedia> m;
  bool wasStarted;
  int count;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(p->id);
    if (it == peers_.end() || it->second != p || !media_ || p->counted) return;
    p->counted = true;
    connected_++;
    wasStarted = mediaStarted_;
    mediaStarted_ = true;
    recomputeLTR();
    m = media_;
    count = connected_;
  }
  logf(sfmt("connected clients: %d", count));
  if (wasStarted)
    m->requestIDR(true);
  else
    m->start();
}

void peerGroup::peerClosed(const std::shared_ptr<peer>& p, const std::string& reason) {
  std::shared_ptr<peerMedia> m, detached;
  std::optional<controlChange> change;
  bool wasMember, wasCounted;
  int count;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(p->id);
    if (it != peers_.end() && it->second == p) peers_.erase(it);
    std::tie(change, wasMember) = roster_.remove(p->id);
    wasCounted = p->counted;
    if (wasCounted) {
      p->counted = false;
      connected_--;
    }
    p->controlDC.reset();
    recomputeLTR();
    m = media_;
    if (media_ && peers_.empty()) {
      detached = media_;
      retired_.push_back(media_);
      media_.reset();
      mediaStarted_ = false;
      lastBitrate_ = 0;
      lastPaceLimit_ = 0;
      encoderRate_.reset(0);
      captureSteps_ = captureStepRule{};
      sticky_.clear();
    }
    count = connected_;
  }
  if (wasCounted) logf(sfmt("connected clients: %d", count));
  if (!m) return;
  applyChange(m, change);
  if (detached) {
    detached->close("last client left (" + reason + ")");
  } else if (wasMember) {
    broadcastRoles();
    recomputeBitrate(m, "client left");
    recomputePaceLimit();
    liftCaptureSteps();
  }
}

void peerGroup::mediaFailed(peerMedia* m, const std::string& reason) {
  std::vector<std::shared_ptr<peer>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!m || media_.get() != m) return;
    for (auto& [id, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) p->close(reason);
}

void peerGroup::close(const std::string& reason) {
  std::vector<std::shared_ptr<peer>> all;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& [id, p] : peers_) all.push_back(p);
  }
  for (auto& p : all) p->close(reason);
  all.clear();
  tasks_.join();
  releaseRetired();
}

std::shared_ptr<peerMedia> peerGroup::currentMedia() {
  std::lock_guard<std::mutex> lk(mu_);
  return media_;
}

std::vector<uint64_t> peerGroup::connectedIDs() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<uint64_t> ids;
  for (auto& [id, p] : peers_)
    if (p->counted) ids.push_back(id);
  return ids;
}

void peerGroup::applyChange(const std::shared_ptr<peerMedia>& m, const std::optional<controlChange>& ch) {
  if (!m || !ch) return;
  if (!ch->release.empty()) {
    std::lock_guard<std::mutex> ilk(injectMu_);
    for (const auto& ev : ch->release) m->inject(ev, releaseText(ev));
  }
  if (ch->quality) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [id, rp] : roster_.peers()) rp.bitrate = 0;
      if (ch->quality->bitrate > 0) {
        lastBitrate_ = ch->quality->bitrate;
        encoderRate_.reset(lastBitrate_);
      }
    }
    m->applyQuality(*ch->quality);
  }
}

void peerGroup::broadcastRoles() {
  std::lock_guard<std::mutex> slk(sendMu_);
  std::vector<std::pair<std::shared_ptr<dataChannel>, std::string>> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, p] : peers_)
      if (p->controlDC) out.emplace_back(p->controlDC, roster_.roleMessage(id));
  }
  for (auto& [ch, msg] : out) ch->send(msg);
}

void peerGroup::peerBitrate(const std::shared_ptr<peer>& p, int64_t bps, const std::string& source, bool fromDrive) {
  std::shared_ptr<peerMedia> m;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto* rp = roster_.find(p->id);
    // Checked and stored in one step: a device that starts adapting meanwhile keeps its own.
    if (fromDrive && (!rp || rp->adapting || bps <= 0)) return;
    if (rp && bps > 0) rp->bitrate = bps;
    m = media_;
  }
  if (m) recomputeBitrate(m, source + " " + p->label);
}

bool peerGroup::drives(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto* rp = roster_.find(id);
  return rp && !rp->adapting;
}

void peerGroup::recomputeBitrate(const std::shared_ptr<peerMedia>& m, const std::string& reason) {
  if (!m) return;
  int64_t v = m->bitrateCeiling();
  std::optional<int64_t> encoder;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (media_ != m) return;
    for (auto& [id, rp] : roster_.peers())
      if (rp.bitrate > 0 && (v <= 0 || rp.bitrate < v)) v = rp.bitrate;
    if (v <= 0 || v == lastBitrate_) return;
    lastBitrate_ = v;
    // Capped by the estimates of the driven devices; with none, the group's bitrate itself.
    encoder = encoderRate_.update(v, lowestEstimate(), false, encoderRateFollower::clock::now());
  }
  if (encoder) m->setBitrate(*encoder, reason);
}

int64_t peerGroup::lowestEstimate() {
  int64_t v = 0;
  for (auto& [id, rp] : roster_.peers())
    if (rp.estimate > 0 && (v <= 0 || rp.estimate < v)) v = rp.estimate;
  return v;
}

void peerGroup::peerEstimate(const std::shared_ptr<peer>& p, int64_t bps) {
  std::shared_ptr<peerMedia> m;
  std::optional<int> step;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto* rp = roster_.find(p->id);
    if (!rp || rp->adapting) return;
    rp->estimate = bps;
    // The picture follows the rate the encoder has been given for a while (every driven
    // device's drive passes its estimate here ten times a second).
    if (media_) {
      step = captureSteps_.update(encoderRate_.current(), captureStepRule::clock::now());
      m = media_;
    }
  }
  if (step && m) {
    auto [width, fps] = captureStepRule::limits(*step);
    m->limitCapture(width, fps);
  }
  recomputePaceLimit();
}

void peerGroup::recomputePaceLimit() {
  std::shared_ptr<peerMedia> m;
  int64_t v = 0;
  std::optional<int64_t> encoder;
  {
    std::lock_guard<std::mutex> lk(mu_);
    v = lowestEstimate();
    if (!media_ || v == lastPaceLimit_) return;
    lastPaceLimit_ = v;
    m = media_;
    // The last estimate gone (its device left or adapts on its own): nothing jumpy to
    // follow, the encoder goes back to the group's bitrate at once.
    if (lastBitrate_ > 0) encoder = encoderRate_.update(lastBitrate_, v, v > 0, encoderRateFollower::clock::now());
  }
  m->limitPacing(v);
  if (encoder) m->setBitrate(*encoder, "gcc estimate");
}

void peerGroup::liftCaptureSteps() {
  std::shared_ptr<peerMedia> m;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!media_ || captureSteps_.level() == 0) return;
    for (auto& [id, rp] : roster_.peers())
      if (!rp.adapting) return;
    captureSteps_ = captureStepRule{};
    m = media_;
  }
  m->limitCapture(0, 0);
}

size_t peerGroup::peerCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return peers_.size();
}
int peerGroup::connectedCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return connected_;
}
int64_t peerGroup::lastBitrateValue() {
  std::lock_guard<std::mutex> lk(mu_);
  return lastBitrate_;
}
int64_t peerGroup::encoderRateValue() {
  std::lock_guard<std::mutex> lk(mu_);
  return encoderRate_.current();
}
std::map<std::string, std::string> peerGroup::stickyMessages() {
  std::lock_guard<std::mutex> lk(mu_);
  return sticky_;
}
bool peerGroup::isController(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  return roster_.isController(id);
}
std::optional<rosterPeer> peerGroup::rosterEntry(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  if (auto* rp = roster_.find(id)) return *rp;
  return std::nullopt;
}

}  // namespace norvale
