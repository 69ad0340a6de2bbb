// The JSON protocol on the "control" and "input" data channels.
#include "app/jsonutil.h"
#include "app/log.h"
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

void peerGroup::handleUpdateRequest(const std::shared_ptr<peer>& p, const std::string& text, bool isController) {
  std::string v;
  if (auto j = parseJSON(text); j && j->is_object()) {
    std::string tmp;
    if (readString(*j, "v", tmp)) v = tmp;
  }
  if (!isController) {
    p->logf("[update] request for " + quoteStr(v) + " ignored: view-only");
    return;
  }
  if (!updater) {
    p->logf("[update] request for " + quoteStr(v) + " ignored: this host does not update itself");
    return;
  }
  std::string err = updater->install(v);
  if (!err.empty()) p->logf("[update] request for " + quoteStr(v) + " ignored: " + err);
}

void peerGroup::handleControl(const std::shared_ptr<peer>& p, const std::string& text) {
  std::optional<json> msg;
  std::string t, s;
  int64_t bps = 0;
  if (text.size() <= maxControlMessage) msg = parseJSON(text);
  bool ok = msg && (msg->is_object() || msg->is_null());
  if (ok && msg->is_object())
    ok = readString(*msg, "t", t) && readInt64(*msg, "bps", bps) && readString(*msg, "s", s);
  if (!ok) {
    if (text.size() > maxControlMessage)
      p->logf(sfmt("[control] unparsable: message of %zu bytes exceeds the %zu-byte limit", text.size(),
                   maxControlMessage));
    else
      p->logf("[control] unparsable: " + quoteStr(text));
    return;
  }
  std::shared_ptr<peerMedia> m;
  bool isCtl;
  {
    std::lock_guard<std::mutex> lk(mu_);
    m = media_;
    isCtl = roster_.isController(p->id);
  }
  if (t == "update") {
    handleUpdateRequest(p, text, isCtl);
    return;
  }
  if (!m) return;
  const json& obj = *msg;

  if (t == "ltrack") {
    uint32_t id = 0;
    if (!obj.is_object() || !obj.contains("id") || !readUint32(obj, "id", id)) return;
    if (!ltrOn.load()) return;
    if (acks.ack(id, p->id, connectedIDs())) m->ltrAck(id);
  } else if (t == "bitrate") {
    if (opts.cc == ccMode::gcc) {
      p->logf(sfmt("client bitrate request %lld ignored (host GCC owns the bitrate)", static_cast<long long>(bps)));
      return;
    }
    peerBitrate(p, bps, "client adaptive");
  } else if (t == "display") {
    if (!isCtl) {
      p->logf("display change ignored: view-only");
      return;
    }
    int64_t id = -1;
    if (!obj.is_object() || !obj.contains("id") || obj["id"].is_null() || !readInt64(obj, "id", id) || id < 0)
      return;
    if (id > INT32_MAX) return;
    m->applyDisplay(static_cast<int>(id));
  } else if (t == "quality") {
    int fps = 0, maxWidth = -1;
    int64_t bitrate = 0;
    bool hasFps = false, hasW = false, hasB = false;
    if (obj.is_object()) {
      int64_t v;
      auto opt = [&](const char* key, bool& has, int64_t& out) {
        if (!obj.contains(key) || obj[key].is_null()) return true;
        if (!readInt64(obj, key, v)) return false;
        has = true;
        out = v;
        return true;
      };
      int64_t f = 0, w = 0, b = 0;
      if (!opt("fps", hasFps, f) || !opt("maxWidth", hasW, w) || !opt("bitrate", hasB, b)) return;
      if ((hasFps && (f > INT32_MAX || f < INT32_MIN)) || (hasW && (w > INT32_MAX || w < INT32_MIN))) return;
      fps = hasFps && f > 0 ? static_cast<int>(std::min<int64_t>(f, 120)) : 0;
      maxWidth = hasW && w >= 0 ? static_cast<int>(w) : -1;
      bitrate = hasB && b > 0 ? b : 0;
    }
    qualityRequest q{fps, maxWidth, bitrate};
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (auto* rp = roster_.find(p->id)) {
        if (q.fps > 0) rp->quality.fps = q.fps;
        if (q.maxWidth >= 0) rp->quality.maxWidth = q.maxWidth;
        if (q.bitrate > 0) rp->quality.bitrate = q.bitrate;
      }
      if (isCtl) {
        for (auto& [id, rp] : roster_.peers()) rp.bitrate = 0;
        if (q.bitrate > 0) lastBitrate_ = q.bitrate;
      }
    }
    if (isCtl) m->applyQuality(q);
    else p->logf("quality preset kept until this device takes control");
  } else if (t == "takeover") {
    std::optional<controlChange> ch;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ch = roster_.setController(p->id);
    }
    if (!ch) return;
    p->logf("took control");
    applyChange(m, ch);
    broadcastRoles();
  } else if (t == "clipboard") {
    if (!isCtl) {
      p->logf("[clipboard] ignored: view-only");
      return;
    }
    if (!opts.clipboard || s.empty()) return;
    m->applyClipboard(s);
    std::string sticky = encodeJSON(json{{"s", s}, {"t", "clipboard"}});
    std::lock_guard<std::mutex> lk(mu_);
    if (media_ == m) sticky_["clipboard"] = sticky;
  } else {
    p->logf("[control] " + quoteStr(text));
  }
}

void peerGroup::handleInput(const std::shared_ptr<peer>& p, const std::shared_ptr<dataChannel>& ch,
                            const std::string& text) {
  inputEvent ev;
  if (text.size() > maxInputMessage) {
    p->logf(sfmt("[input] unparsable: message of %zu bytes exceeds the %zu-byte limit", text.size(),
                 maxInputMessage));
    return;
  }
  if (!decodeInputEvent(text, ev)) {
    p->logf("[input] unparsable: " + text);
    return;
  }
  if (ev.t == "ping") {
    ch->send(sfmt("{\"t\":\"pong\",\"ts\":%lld}", static_cast<long long>(ev.ts)));
    return;
  }
  if (opts.logInput) p->logf("[input] " + text);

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
