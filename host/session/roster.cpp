#include "session/roster.h"

#include "app/jsonutil.h"

namespace norvale {

std::vector<inputEvent> rosterPeer::releaseHeld() {
  std::vector<inputEvent> out;
  for (int64_t code : heldKeys) {  // std::set keeps them ascending
    inputEvent ev;
    ev.t = "key";
    ev.code = code;
    out.push_back(ev);
  }
  for (const auto& b : heldBtns) {
    inputEvent ev;
    ev.t = "mbtn";
    ev.b = b;
    out.push_back(ev);
  }
  heldKeys.clear();
  heldBtns.clear();
  return out;
}

void rosterPeer::noteInput(const inputEvent& ev) {
  if (ev.t == "key" && isKeyUsage(ev.code)) {
    if (ev.down)
      heldKeys.insert(ev.code);
    else
      heldKeys.erase(ev.code);
  } else if (ev.t == "mbtn" && isMouseButton(ev.b)) {
    if (ev.down)
      heldBtns.insert(ev.b);
    else
      heldBtns.erase(ev.b);
  }
}

rosterPeer* roster::find(uint64_t id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

roster::addResult roster::add(uint64_t id, const std::string& key, const std::string& name) {
  addResult res;
  std::optional<uint64_t> oldId;
  for (auto& [pid, p] : peers_)
    if (p.key == key) {
      oldId = pid;
      break;
    }
  if (!oldId && max_ > 0 && peers_.size() >= static_cast<size_t>(max_)) {
    res.err = errTooManyClients;
    return res;
  }
  seq_++;
  rosterPeer np;
  np.id = id;
  np.key = key;
  np.name = name;
  np.joinSeq = seq_;
  if (oldId) {
    rosterPeer old = std::move(peers_[*oldId]);
    peers_.erase(*oldId);
    np.quality = old.quality;
    bool wasController = controller_ == *oldId;
    peers_[id] = np;
    if (wasController) {
      controlChange ch;
      ch.release = old.releaseHeld();
      controller_ = id;
      res.replaced = std::move(old);
      res.change = std::move(ch);
      return res;
    }
    res.replaced = std::move(old);
    if (controller_ != 0) return res;
  } else {
    peers_[id] = np;
  }
  res.change = setController(id);
  return res;
}

std::optional<controlChange> roster::setController(uint64_t id) {
  if (controller_ == id) return std::nullopt;
  auto* entry = find(id);
  if (!entry) return std::nullopt;
  controlChange ch;
  if (auto* cur = find(controller_)) ch.release = cur->releaseHeld();
  controller_ = id;
  if (entry->quality.isSet()) ch.quality = entry->quality;
  return ch;
}

std::pair<std::optional<controlChange>, bool> roster::remove(uint64_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return {std::nullopt, false};
  rosterPeer gone = std::move(it->second);
  peers_.erase(it);
  if (controller_ != id) return {std::nullopt, true};
  controller_ = 0;
  controlChange ch;
  ch.release = gone.releaseHeld();
  rosterPeer* next = nullptr;
  for (auto& [pid, p] : peers_)
    if (!next || p.joinSeq > next->joinSeq) next = &p;
  if (next) {
    auto sub = setController(next->id);
    if (sub && sub->quality) ch.quality = sub->quality;
  }
  return {std::move(ch), true};
}

std::string roster::roleMessage(uint64_t id) const {
  std::string controllerName;
  auto it = peers_.find(controller_);
  if (controller_ != 0 && it != peers_.end()) controllerName = it->second.name;
  json m = {{"clients", peers_.size()},
            {"controller", controllerName},
            {"role", isController(id) ? "controller" : "viewer"},
            {"t", "role"}};
  return encodeJSON(m);
}

std::string releaseText(const inputEvent& ev) {
  json m = {{"b", ev.b}, {"code", ev.code}, {"down", false}, {"t", ev.t}};
  return encodeJSON(m);
}

}  // namespace norvale
