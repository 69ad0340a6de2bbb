// The JSON protocol on the "control" and "input" data channels.
#include "app/jsonutil.h"
#include "app/log.h"
#include "session/control_message.h"
#include "session/peers.h"

namespace norvale {

bool decodeInputEvent(const std::string& text, inputEvent& ev) {
  auto v = parseJSON(text);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  return readString(*v, "t", ev.t) && readFloat(*v, "x", ev.x) && readFloat(*v, "y", ev.y) &&
         readString(*v, "b", ev.b) && readBool(*v, "down", ev.down) && readInt64(*v, "dx", ev.dx) &&
         readInt64(*v, "dy", ev.dy) && readInt64(*v, "code", ev.code) && readString(*v, "s", ev.s) &&
         readInt64(*v, "ts", ev.ts);
}

void peerGroup::controlOpened(const std::shared_ptr<peer>& p, const std::shared_ptr<dataChannel>& ch) {
  std::lock_guard<std::mutex> slk(sendMu_);
  std::vector<std::string> replay;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = peers_.find(p->id);
    if (it == peers_.end() || it->second != p) return;
    p->controlDC = ch;
    for (const char* t : stickyTypes)
      if (auto s = sticky_.find(t); s != sticky_.end()) replay.push_back(s->second);
    if (updater)
      if (auto u = updater->replayMessage()) replay.push_back(*u);
    replay.push_back(roster_.roleMessage(p->id));
  }
  for (auto& msg : replay) ch->send(msg);
}

void peerGroup::broadcast(peerMedia* m, const std::string& text) {
  std::string t;
  if (auto v = parseJSON(text); v && v->is_object()) readString(*v, "t", t);
  std::lock_guard<std::mutex> slk(sendMu_);
  std::vector<std::shared_ptr<dataChannel>> chans;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!m || media_.get() != m) return;
    for (const char* st : stickyTypes)
      if (t == st) sticky_[t] = text;
    for (auto& [id, p] : peers_)
      if (p->controlDC) chans.push_back(p->controlDC);
  }
  for (auto& ch : chans) ch->send(text);
}

void peerGroup::broadcastUpdate() {
  std::lock_guard<std::mutex> slk(sendMu_);
  if (!updater) return;
  std::string msg = updater->message();
  std::vector<std::shared_ptr<dataChannel>> chans;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, p] : peers_)
      if (p->controlDC) chans.push_back(p->controlDC);
  }
  for (auto& ch : chans) ch->send(msg);
}

namespace {

// `key` of obj as an optional integer: true with `has` false when missing or null.
bool optionalInt(const json& obj, const char* key, bool& has, int64_t& out) {
  has = false;
  if (!obj.contains(key) || obj[key].is_null()) return true;
  if (!readInt64(obj, key, out)) return false;
  has = true;
  return true;
}

// "quality": `fps`, `maxWidth`, `bitrate`, each optional, normalised as the presets take them.
bool decodeQuality(const json& obj, qualityRequest& q) {
  q = qualityRequest{};
  if (!obj.is_object()) return true;
  bool hasFps, hasW, hasB;
  int64_t f = 0, w = 0, b = 0;
  if (!optionalInt(obj, "fps", hasFps, f) || !optionalInt(obj, "maxWidth", hasW, w) ||
      !optionalInt(obj, "bitrate", hasB, b))
    return false;
  if ((hasFps && (f > INT32_MAX || f < INT32_MIN)) || (hasW && (w > INT32_MAX || w < INT32_MIN))) return false;
  q.fps = hasFps && f > 0 ? static_cast<int>(std::min<int64_t>(f, 120)) : 0;
  q.maxWidth = hasW && w >= 0 ? static_cast<int>(w) : -1;
  q.bitrate = hasB && b > 0 ? b : 0;
  return true;
}

}  // namespace

controlDecode decodeControl(const std::string& text, controlMessage& out) {
  out = controlMessage{};
  if (text.size() > maxControlMessage) return controlDecode::tooLong;
  auto msg = parseJSON(text);
  if (!msg || !(msg->is_object() || msg->is_null())) return controlDecode::unparsable;
  const json& obj = *msg;
  if (!obj.is_object()) return controlDecode::ok;
  if (!readString(obj, "t", out.t) || !readInt64(obj, "bps", out.bps) || !readString(obj, "s", out.s))
    return controlDecode::unparsable;
  if (out.t == "update") {
    if (!readString(obj, "v", out.version)) out.version.clear();
  } else if (out.t == "ltrack") {
    out.fieldsOk = obj.contains("id") && readUint32(obj, "id", out.ltrID);
  } else if (out.t == "display") {
    int64_t id = -1;
    out.fieldsOk = obj.contains("id") && !obj["id"].is_null() && readInt64(obj, "id", id) && id >= 0 && id <= INT32_MAX;
    if (out.fieldsOk) out.displayID = static_cast<int>(id);
  } else if (out.t == "quality") {
    out.fieldsOk = decodeQuality(obj, out.quality);
  }
  return controlDecode::ok;
}

void peerGroup::deviceLine(const std::shared_ptr<peer>& p, const std::string& line) {
  std::string more;
  if (deviceLines_.allow(std::to_string(p->id), more)) p->logf(line + more);
}

void peerGroup::handleUpdateRequest(const std::shared_ptr<peer>& p, const std::string& text, bool isController) {
  controlMessage msg;
  decodeControl(text, msg);
  updateRequest(p, msg.version, isController);
}

void peerGroup::updateRequest(const std::shared_ptr<peer>& p, const std::string& v, bool isController) {
  if (!isController) {
    deviceLine(p, "[update] request for " + peerText(v) + " ignored: view-only");
    return;
  }
  if (!updater) {
    deviceLine(p, "[update] request for " + peerText(v) + " ignored: this host does not update itself");
    return;
  }
  std::string err = updater->install(v);
  if (!err.empty()) deviceLine(p, "[update] request for " + peerText(v) + " ignored: " + err);
}

void peerGroup::handleControl(const std::shared_ptr<peer>& p, const std::string& text) {
  controlMessage msg;
  switch (decodeControl(text, msg)) {
    case controlDecode::ok:
      break;
    case controlDecode::tooLong:
      deviceLine(p, sfmt("[control] unparsable: message of %zu bytes exceeds the %zu-byte limit", text.size(),
                         maxControlMessage));
      return;
    case controlDecode::unparsable:
      deviceLine(p, "[control] unparsable: " + peerText(text));
      return;
  }
  std::shared_ptr<peerMedia> m;
  bool isCtl;
  {
    std::lock_guard<std::mutex> lk(mu_);
    m = media_;
    isCtl = roster_.isController(p->id);
  }
  if (msg.t == "update") return updateRequest(p, msg.version, isCtl);
  if (!m || !msg.fieldsOk) return;
  if (msg.t == "ltrack") {
    if (ltrOn.load() && acks.ack(msg.ltrID, p->id, connectedIDs())) m->ltrAck(msg.ltrID);
  } else if (msg.t == "bitrate") {
    onBitrateRequest(p, msg.bps);
  } else if (msg.t == "display") {
    if (!isCtl) return deviceLine(p, "display change ignored: view-only");
    m->applyDisplay(msg.displayID);
  } else if (msg.t == "quality") {
    onQuality(p, m, msg.quality, isCtl);
  } else if (msg.t == "takeover") {
    onTakeover(p, m);
  } else if (msg.t == "clipboard") {
    onClipboard(p, m, msg.s, isCtl);
  } else {
    deviceLine(p, "[control] " + peerText(text));
  }
}

void peerGroup::onBitrateRequest(const std::shared_ptr<peer>& p, int64_t bps) {
  if (opts.cc == ccMode::gcc) {
    deviceLine(p, sfmt("client bitrate request %lld ignored (host GCC owns the bitrate)", static_cast<long long>(bps)));
    return;
  }
  // A device's first request of its own ends the host's drive of it: its estimate no
  // longer caps the encoder or the pacing, and its request replaces the drive's target.
  bool starts = false;
  if (bps > 0) {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto* rp = roster_.find(p->id); rp && !rp->adapting) {
      rp->adapting = true;
      rp->estimate = 0;
      starts = true;
    }
  }
  if (starts) p->logf("adapts its bitrate itself: the host's estimate no longer drives it");
  peerBitrate(p, bps, "client adaptive");
  if (!starts) return;
  recomputePaceLimit();
  liftCaptureSteps();
}

void peerGroup::onQuality(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m, const qualityRequest& q,
                          bool isCtl) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto* rp = roster_.find(p->id)) {
      if (q.fps > 0) rp->quality.fps = q.fps;
      if (q.maxWidth >= 0) rp->quality.maxWidth = q.maxWidth;
      if (q.bitrate > 0) rp->quality.bitrate = q.bitrate;
    }
    if (isCtl) {
      for (auto& [id, rp] : roster_.peers()) rp.bitrate = 0;
      if (q.bitrate > 0) {
        lastBitrate_ = q.bitrate;
        encoderRate_.reset(q.bitrate);
      }
    }
  }
  if (isCtl)
    m->applyQuality(q);
  else
    deviceLine(p, "quality preset kept until this device takes control");
}

void peerGroup::onTakeover(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m) {
  std::optional<controlChange> ch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ch = roster_.setController(p->id);
  }
  if (!ch) return;
  p->logf("took control");
  applyChange(m, ch);
  broadcastRoles();
}

void peerGroup::onClipboard(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m, const std::string& s,
                            bool isCtl) {
  if (!isCtl) return deviceLine(p, "[clipboard] ignored: view-only");
  if (!opts.clipboard || s.empty()) return;
  m->applyClipboard(s);
  std::string sticky = encodeJSON(json{{"s", s}, {"t", "clipboard"}});
  std::lock_guard<std::mutex> lk(mu_);
  if (media_ == m) sticky_["clipboard"] = sticky;
}

void peerGroup::handleInput(const std::shared_ptr<peer>& p, const std::shared_ptr<dataChannel>& ch,
                            const std::string& text) {
  inputEvent ev;
  if (text.size() > maxInputMessage) {
    deviceLine(
        p, sfmt("[input] unparsable: message of %zu bytes exceeds the %zu-byte limit", text.size(), maxInputMessage));
    return;
  }
  if (!decodeInputEvent(text, ev)) {
    deviceLine(p, "[input] unparsable: " + peerText(text));
    return;
  }
  if (ev.t == "ping") {
    ch->send(sfmt("{\"t\":\"pong\",\"ts\":%lld}", static_cast<long long>(ev.ts)));
    return;
  }
  if (opts.logInput) p->logf("[input] " + peerText(text));

  std::unique_lock<std::mutex> ilk(injectMu_);
  std::shared_ptr<peerMedia> m;
  bool isCtl;
  {
    std::lock_guard<std::mutex> lk(mu_);
    isCtl = roster_.isController(p->id);
    if (isCtl) {
      if (auto* rp = roster_.find(p->id)) rp->noteInput(ev);
    }
    m = media_;
  }
  if (isCtl) {
    if (m) m->inject(ev, text);
    return;
  }
  ilk.unlock();
  bool logIt = false;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    auto now = std::chrono::steady_clock::now();
    if (!p->lastViewerLog || now - *p->lastViewerLog >= timing.viewerLogEvery) {
      p->lastViewerLog = now;
      logIt = true;
    }
  }
  if (logIt) p->logf("[input] ignored: view-only (another device is in control)");
}

}  // namespace norvale
