#include "transport/ice_path_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "app/log.h"

namespace norvale {

namespace {

std::mutex hooksMu;
std::function<bool(int)>& relayPortCheck() {
  static std::function<bool(int)> f;
  return f;
}

bool systemHostAddress(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  bool v4 = inet_pton(AF_INET, text.c_str(), &a4) == 1;
  bool v6 = !v4 && inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  if (!v4 && !v6) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a4.s_addr;
    else if (v6 && i->ifa_addr->sa_family == AF_INET6)
      found = memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6, sizeof a6) == 0;
  }
  freeifaddrs(list);
  return found;
}

std::function<bool(const std::string&)>& hostAddressCheck() {
  static std::function<bool(const std::string&)> f = systemHostAddress;
  return f;
}

std::string describeCandidate(const iceCandidateInfo& c) {
  return c.type + " " + c.protocol + " " + c.address + ":" + std::to_string(c.port);
}

const iceStatsEntry* byId(const iceStatsReport& r, const std::string& id) {
  for (auto& e : r)
    if (e.id == id) return &e;
  return nullptr;
}

iceCandidateInfo candidateOf(const iceStatsEntry& e) {
  return {e.str("candidate-type"), e.str("protocol"), e.str("address"), static_cast<int>(e.number("port"))};
}

}  // namespace

void setICERelayPortCheck(std::function<bool(int)> inUse) {
  std::lock_guard<std::mutex> lk(hooksMu);
  relayPortCheck() = std::move(inUse);
}

void setICEHostAddressCheck(std::function<bool(const std::string&)> isHost) {
  std::lock_guard<std::mutex> lk(hooksMu);
  hostAddressCheck() = isHost ? std::move(isHost) : systemHostAddress;
}

bool isTURNRelayCandidate(const iceCandidateInfo& c) {
  if (c.type == "relay") return true;
  std::function<bool(int)> inUse;
  std::function<bool(const std::string&)> isHost;
  {
    std::lock_guard<std::mutex> lk(hooksMu);
    inUse = relayPortCheck();
    isHost = hostAddressCheck();
  }
  return inUse && inUse(c.port) && isHost && isHost(c.address);
}

std::string describeICEPair(const std::optional<icePairInfo>& pair) {
  if (!pair || pair->local.address.empty() || pair->remote.address.empty()) return "unknown";
  bool relayed = pair->local.type == "relay" || isTURNRelayCandidate(pair->remote);
  return std::string(relayed ? "relay(TURN)" : "direct") + " — local " + describeCandidate(pair->local) + " ↔ remote " +
         describeCandidate(pair->remote);
}

bool pairStats(const iceStatsReport& report, const icePairInfo& pair, icePairStats& out) {
  for (auto& e : report) {
    if (e.type != "candidate-pair") continue;
    const iceStatsEntry* l = byId(report, e.str("local-candidate-id"));
    const iceStatsEntry* r = byId(report, e.str("remote-candidate-id"));
    if (!l || !r) continue;
    if (l->str("address") != pair.local.address || static_cast<int>(l->number("port")) != pair.local.port) continue;
    if (r->str("address") != pair.remote.address || static_cast<int>(r->number("port")) != pair.remote.port) continue;
    out.currentRoundTripTime = e.number("current-round-trip-time");
    out.lastRequestReceived = e.number("last-request-received-timestamp");
    out.lastResponseReceived = e.number("last-response-received-timestamp");
    return true;
  }
  return false;
}

std::string pairHealth(std::chrono::system_clock::time_point now, const icePairStats& s) {
  std::vector<std::string> parts;
  if (s.currentRoundTripTime > 0) parts.push_back(sfmt("rtt %.0fms", s.currentRoundTripTime * 1000));
  double last = 0;
  if (s.lastRequestReceived > 0) last = s.lastRequestReceived;
  if (s.lastResponseReceived > 0 && s.lastResponseReceived > last) last = s.lastResponseReceived;
  if (last > 0) {
    auto heard = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::milli>(last)));
    auto ago = now - heard;
    if (ago < std::chrono::hours(1)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ago).count();
      int64_t tenths = ns >= 0 ? (ns + 50000000) / 100000000 : -((-ns + 50000000) / 100000000);
      parts.push_back("client last heard " + durStr(std::chrono::milliseconds(tenths * 100)) + " ago");
    }
  }
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::optional<icePairInfo> selectedPair(const iceStatsReport& report) {
  for (auto& t : report) {
    if (t.type != "transport") continue;
    const iceStatsEntry* p = byId(report, t.str("selected-candidate-pair-id"));
    if (!p) continue;
    const iceStatsEntry* l = byId(report, p->str("local-candidate-id"));
    const iceStatsEntry* r = byId(report, p->str("remote-candidate-id"));
    if (!l || !r) continue;
    return icePairInfo{candidateOf(*l), candidateOf(*r)};
  }
  return std::nullopt;
}

std::unique_ptr<icePathLog> watchICEPath(std::string tag, std::function<bool(iceStatsReport&)> stats) {
  return std::make_unique<icePathLog>(std::move(tag), std::move(stats));
}

void icePathLog::selected(const icePairInfo& pair) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    pair_ = pair;
  }
  logLine(tag_ + ": ICE path selected: " + describeICEPair(pair));
}

std::optional<icePairInfo> icePathLog::pair() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pair_;
}

void icePathLog::logDrop(const std::string& what) {
  auto p = pair();
  if (!p) {
    logLine(tag_ + ": ICE " + what + " before any path was selected");
    return;
  }
  std::string suffix;
  iceStatsReport report;
  icePairStats st;
  if (stats_ && stats_(report) && pairStats(report, *p, st)) {
    std::string health = pairHealth(std::chrono::system_clock::now(), st);
    if (!health.empty()) suffix = " (" + health + ")";
  }
  logLine(tag_ + ": ICE " + what + " on " + describeICEPair(p) + suffix);
}

}  // namespace norvale
