#include "transport/sdp_edit.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

#include "transport/rtp_ext.h"

namespace norvale {
namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The leading decimal number of s (at most 65535), or -1.
int leadingNumber(std::string_view s) {
  int v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || v < 0 || v > 65535) return -1;
  return v;
}

std::vector<std::string> sdpLines(const std::string& sdp) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(sdp);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string fmtpValue(const std::string& fmtp, const std::string& key) {
  std::istringstream in(fmtp);
  std::string part;
  while (std::getline(in, part, ';')) {
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (startsWith(part, key + "=")) return part.substr(key.size() + 1);
  }
  return "";
}

// The encoding name of a payload type, in lower case ("h264"); "" when it has no rtpmap.
std::string encodingOf(const sdpMedia& m, int pt) {
  auto r = m.rtpmap.find(pt);
  return r == m.rtpmap.end() ? "" : lower(r->second.substr(0, r->second.find('/')));
}

// The transport and direction attributes shared by both levels; true when l was one.
template <class T>
bool transportAttribute(const std::string& l, T& level) {
  for (const char* dir : {"sendrecv", "sendonly", "recvonly", "inactive"})
    if (l == std::string("a=") + dir) {
      level.direction = dir;
      return true;
    }
  if (startsWith(l, "a=ice-ufrag:"))
    level.iceUfrag = l.substr(12);
  else if (startsWith(l, "a=ice-pwd:"))
    level.icePwd = l.substr(10);
  else if (startsWith(l, "a=fingerprint:"))
    level.fingerprint = l.substr(14);
  else
    return false;
  return true;
}

// The text is SDP in form: "v=0" first, every line "x=…" with a lower-case type letter,
// no control characters (a CR only before its LF), every "m=" line with a media, a port,
// a protocol and at least one format.
bool wellFormed(const std::string& sdp) {
  for (size_t i = 0; i < sdp.size(); i++) {
    auto c = static_cast<unsigned char>(sdp[i]);
    if (c == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') continue;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return false;
  }
  bool first = true;
  for (auto& l : sdpLines(sdp)) {
    if (l.empty()) continue;
    if (first && l != "v=0") return false;
    first = false;
    if (l.size() < 2 || l[0] < 'a' || l[0] > 'z' || l[1] != '=') return false;
    if (l[0] != 'm') continue;
    auto w = words(l.substr(2));
    if (w.size() < 4) return false;
    std::string_view port = w[1];
    port = port.substr(0, port.find('/'));
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        leadingNumber(port) < 0)
      return false;
  }
  return !first;
}

}  // namespace

sdpOffer parseOffer(const std::string& sdp) {
  sdpOffer out;
  for (auto& l : sdpLines(sdp)) {
    if (startsWith(l, "m=")) {
      sdpMedia m;
      auto w = words(l.substr(2));
      if (!w.empty()) m.kind = w[0];
      if (w.size() > 1) m.port = leadingNumber(w[1]);
      for (size_t i = 3; i < w.size(); i++)
        if (int pt = leadingNumber(w[i]); pt >= 0) m.pts.push_back(pt);
      out.media.push_back(std::move(m));
      continue;
    }
    if (out.media.empty()) {
      transportAttribute(l, out);
      continue;
    }
    auto& m = out.media.back();
    if (transportAttribute(l, m)) continue;
    if (l == "a=bundle-only") {
      m.bundleOnly = true;
      continue;
    }
    // "a=rtpmap:<pt> <value>", "a=fmtp:<pt> <value>"
    for (auto [key, dst] : {std::pair{"a=rtpmap:", &m.rtpmap}, std::pair{"a=fmtp:", &m.fmtp}}) {
      if (!startsWith(l, key)) continue;
      std::string rest = l.substr(strlen(key));
      auto sp = rest.find(' ');
      int pt = leadingNumber(rest);
      if (sp != std::string::npos && pt >= 0) (*dst)[pt] = rest.substr(sp + 1);
    }
    // "a=extmap:<id>[/<direction>] <uri> …"
    if (startsWith(l, "a=extmap:")) {
      auto w = words(l.substr(9));
      int id = w.size() >= 2 ? leadingNumber(w[0]) : -1;
      if (id <= 0) continue;
      if (w[1] == transportCCURI)
        m.twccExt = id;
      else if (w[1] == playoutDelayURI)
        m.playoutExt = id;
    }
  }
  return out;
}

offerProblem checkOffer(const std::string& sdp) {
  if (!wellFormed(sdp)) return offerProblem::notSDP;
  sdpOffer o = parseOffer(sdp);
  if (o.media.size() > maxOfferMediaSections) return offerProblem::tooManyMedia;
  auto active = [](const sdpMedia& m) { return m.port > 0; };
  if (std::none_of(o.media.begin(), o.media.end(), active)) return offerProblem::noMedia;
  for (auto& m : o.media) {
    if (!active(m)) continue;  // rejected, or bundled into a section that has the transport
    const std::string& ufrag = m.iceUfrag.empty() ? o.iceUfrag : m.iceUfrag;
    const std::string& pwd = m.icePwd.empty() ? o.icePwd : m.icePwd;
    if (ufrag.empty() || pwd.empty()) return offerProblem::noICECredentials;
    if (m.fingerprint.empty() && o.fingerprint.empty()) return offerProblem::noFingerprint;
  }
  for (auto& m : o.media) {
    if (m.kind != "video" || (!active(m) && !m.bundleOnly)) continue;
    std::string dir = !m.direction.empty() ? m.direction : !o.direction.empty() ? o.direction : "sendrecv";
    std::string profile;
    if ((dir == "sendrecv" || dir == "recvonly") && chooseH264(m, profile) >= 0) return offerProblem::none;
  }
  return offerProblem::noH264;
}

const char* offerProblemText(offerProblem p) {
  switch (p) {
    case offerProblem::none:
      return "usable";
    case offerProblem::notSDP:
      return "not SDP";
    case offerProblem::noMedia:
      return "no media section";
    case offerProblem::tooManyMedia:
      return "too many media sections";
    case offerProblem::noICECredentials:
      return "a media section without ICE credentials";
    case offerProblem::noFingerprint:
      return "a media section without a DTLS fingerprint";
    case offerProblem::noH264:
      return "no H.264 video the host can send";
  }
  return "unknown";
}

int chooseH264(const sdpMedia& m, std::string& profile) {
  int best = -1, bestRank = 99;
  for (int pt : m.pts) {
    if (encodingOf(m, pt) != "h264") continue;
    auto f = m.fmtp.find(pt);
    std::string fm = f == m.fmtp.end() ? "" : f->second;
    if (fmtpValue(fm, "packetization-mode") != "1") continue;
    std::string plid = fmtpValue(fm, "profile-level-id");
    int rank = lower(plid) == "42e01f" ? 0 : lower(plid) == "42001f" ? 1 : 2;
    if (rank < bestRank) best = pt, bestRank = rank, profile = plid.empty() ? "42e01f" : plid;
  }
  return best;
}

int chooseOpus(const sdpMedia& m) {
  for (int pt : m.pts)
    if (encodingOf(m, pt) == "opus") return pt;
  return -1;
}

int transportCCExtension(const std::vector<sdpMedia>& media) {
  for (auto& m : media)
    if (m.twccExt >= 1 && m.twccExt <= 14) return m.twccExt;
  return 0;
}

std::string bundleOfferSDP(const std::string& sdp) {
  // Sections: [0] is the session part, then one per m= line.
  std::vector<std::vector<std::string>> sections(1);
  for (auto& l : sdpLines(sdp)) {
    if (l.empty()) continue;
    if (startsWith(l, "m=")) sections.emplace_back();
    sections.back().push_back(l);
  }
  auto value = [](const std::vector<std::string>& sec, const std::string& key) -> std::string {
    for (auto& l : sec)
      if (startsWith(l, key)) return l.substr(key.size());
    return "";
  };
  std::vector<std::string> bundle;
  for (auto& l : sections[0])
    if (startsWith(l, "a=group:BUNDLE ")) {
      bundle = words(l.substr(15));
      break;
    }
  size_t tagged = 0;
  for (size_t i = 1; i < sections.size() && !bundle.empty(); i++)
    if (value(sections[i], "a=mid:") == bundle[0]) tagged = i;
  if (tagged == 0) return sdp;
  std::string ufrag = value(sections[tagged], "a=ice-ufrag:"), pwd = value(sections[tagged], "a=ice-pwd:");
  if (ufrag.empty() || pwd.empty()) return sdp;
  bool changed = false;
  for (size_t i = 1; i < sections.size(); i++) {
    if (i == tagged) continue;
    std::string mid = value(sections[i], "a=mid:");
    if (std::find(bundle.begin(), bundle.end(), mid) == bundle.end()) continue;
    if (value(sections[i], "a=ice-ufrag:") == ufrag && value(sections[i], "a=ice-pwd:") == pwd) continue;
    // The bundled section's own transport is never used: its credentials become the
    // tagged section's and its candidates are dropped.
    std::vector<std::string> out;
    for (auto& l : sections[i]) {
      if (startsWith(l, "a=ice-ufrag:"))
        out.push_back("a=ice-ufrag:" + ufrag);
      else if (startsWith(l, "a=ice-pwd:"))
        out.push_back("a=ice-pwd:" + pwd);
      else if (!startsWith(l, "a=candidate:") && l != "a=end-of-candidates")
        out.push_back(l);
    }
    sections[i].swap(out);
    changed = true;
  }
  if (!changed) return sdp;
  std::string s;
  for (auto& sec : sections)
    for (auto& l : sec) s += l + "\r\n";
  return s;
}

std::string fixAnswerSDP(const std::string& sdp) {
  std::vector<std::string> out;
  bool video = false;
  std::set<std::string> remb;  // payload types of the current video section with goog-remb
  std::vector<std::string> section;
  auto flush = [&] {
    if (video) {
      // goog-remb after the rtpmap of every codec but retransmission that lacks it.
      std::vector<std::string> fixed;
      for (auto& l : section) {
        fixed.push_back(l);
        if (!startsWith(l, "a=rtpmap:")) continue;
        std::string pt = l.substr(9, l.find(' ') - 9);
        std::string enc = l.substr(l.find(' ') + 1);
        if (lower(enc.substr(0, 4)) != "rtx/" && !remb.count(pt)) fixed.push_back("a=rtcp-fb:" + pt + " goog-remb");
      }
      section.swap(fixed);
    }
    // webrtcbin names the stream only in the source attributes; the media-level msid is
    // what the device's unified-plan stack reads first.
    bool hasMsid = false;
    std::string msid;
    for (auto& l : section) {
      if (startsWith(l, "a=msid:")) hasMsid = true;
      auto at = l.find(" msid:");
      if (startsWith(l, "a=ssrc:") && at != std::string::npos && msid.empty()) msid = l.substr(at + 6);
    }
    if (!hasMsid && !msid.empty()) {
      auto mid = std::find_if(section.begin(), section.end(), [](auto& l) { return startsWith(l, "a=mid:"); });
      section.insert(mid == section.end() ? section.end() : mid + 1, "a=msid:" + msid);
    }
    out.insert(out.end(), section.begin(), section.end());
    section.clear();
    remb.clear();
  };
  for (auto& l : sdpLines(sdp)) {
    if (l.empty()) continue;
    if (startsWith(l, "m=")) {
      flush();
      video = startsWith(l, "m=video");
    }
    if (startsWith(l, "a=candidate:")) {
      // foundation, component, transport, priority, address, …
      auto w = words(l.substr(12));
      if (w.size() < 5 || lower(w[2]) != "udp" || w[4].find(':') != std::string::npos) continue;
    }
    if (startsWith(l, "a=rtcp-fb:") && l.find(" goog-remb") != std::string::npos)
      remb.insert(l.substr(10, l.find(' ') - 10));
    section.push_back(l);
  }
  flush();
  std::string s;
  for (auto& l : out) s += l + "\r\n";
  return s;
}

}  // namespace norvale
