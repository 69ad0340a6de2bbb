// The offer endpoint: token check, device identity, admission and negotiation.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/log_limit.h"
#include "app/textutil.h"
#include "session/peers.h"
#include "transport/sdp_edit.h"

namespace norvale {

std::string signalErrorBody(const std::string& message) { return encodeJSON(json{{"error", message}}) + "\n"; }

namespace {

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (c >= 32 && c != 127) out += static_cast<char>(c);
  return trimSpace(out);
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return s;
}

// Byte equality of two secrets without an early exit that depends on their content.
bool tokenMatches(const std::string& given, const std::string& want) {
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(want.data()), want.size(), b);
  bool sameDigest = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return sameDigest && given.size() == want.size();
}

// The name part of a device label: enough to tell devices apart in the log.
constexpr size_t labelNameMax = 64;
std::string labelName(const std::string& name) {
  if (name.size() <= labelNameMax) return name;
  size_t cut = labelNameMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut--;
  return name.substr(0, cut) + "…";
}

// Refused offers are logged at most a few times a second per remote address; refusals of
// offers that carried the token count apart, so a flood without it hides none of them.
logLimiter& refusalLog() {
  static logLimiter l(std::chrono::seconds(1), 3);
  return l;
}
bool refusalLogged(const std::string& remoteAddr, std::string& suffix, bool withToken = false) {
  std::string host, port;
  if (!splitHostPort(remoteAddr, host, port)) host = remoteAddr;
  return refusalLog().allow(withToken ? "token " + host : host, suffix);
}

}  // namespace

bool decodeSignalRequest(const std::string& body, signalRequest& out) {
  auto v = parseJSON(body);
  if (!v) return false;
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  for (auto& [k, val] : v->items()) {
    std::string key = lowerASCII(k);
    std::string* field = nullptr;
    if (key == "token")
      field = &out.token;
    else if (key == "client")
      field = &out.client;
    else if (key == "device")
      field = &out.device;
    else if (key == "name")
      field = &out.name;
    else if (key == "sdp")
      field = &out.sdp;
    if (field) {
      if (val.is_null()) continue;
      if (!val.is_string()) return false;
      *field = val.get<std::string>();
    } else if (key == "features") {
      if (val.is_null()) {
        out.features.clear();
        continue;
      }
      if (!val.is_array()) return false;
      out.features.clear();
      for (auto& f : val) {
        if (f.is_null()) {
          out.features.emplace_back();
          continue;
        }
        if (!f.is_string()) return false;
        out.features.push_back(f.get<std::string>());
      }
    }
  }
  return true;
}

deviceID deviceIdentity(const std::string& remoteAddr, const signalRequest& req) {
  deviceID id;
  id.name = printable(req.name);
  if (id.name.empty()) id.name = printable(req.client);
  std::string dev = trimSpace(req.device);
  if (!dev.empty()) {
    id.key = "device:" + dev;
    id.label = labelName(id.name) + "·" + lowerASCII(printable(dev.substr(0, 4)));
  } else {
    std::string host, port;
    if (!splitHostPort(remoteAddr, host, port)) host = remoteAddr;
    id.key = "addr:" + req.client + "@" + host;
    id.label = labelName(printable(req.client)) + "@" + host;
  }
  return id;
}

httpResponse peerGroup::handleOffer(const httpRequest& req) {
  auto fail = [](int status, const std::string& msg) { return httpResponse{status, signalErrorBody(msg)}; };
  if (req.method != "POST") return fail(405, "POST required");
  if (req.readFailed) return fail(400, "failed to read request");
  signalRequest sr;
  std::string body = req.body.size() > maxOfferBytes ? req.body.substr(0, maxOfferBytes) : req.body;
  if (!decodeSignalRequest(body, sr) || trimSpace(sr.sdp).empty()) return fail(400, "invalid signaling request");
  if (!opts.token.empty() && !tokenMatches(sr.token, opts.token)) {
    if (std::string more; refusalLogged(req.remoteAddr, more))
      logf("offer from " + req.remoteAddr + " rejected: invalid token (client=" + peerText(sr.client) +
           "); the app's token must match --token" + more);
    return fail(403, "invalid token");
  }
  deviceID who = deviceIdentity(req.remoteAddr, sr);
  logf("[" + who.label + "] offer from " + req.remoteAddr + " client=" + peerText(sr.client));
  // An offer the host could not answer, or could answer only with a black picture, is
  // refused before the device is admitted.
  if (offerProblem problem = checkOffer(sr.sdp); problem != offerProblem::none) {
    if (std::string more; refusalLogged(req.remoteAddr, more, true))
      logf("[" + who.label + "] offer rejected: " + offerProblemText(problem) + more);
    return fail(400, problem == offerProblem::noH264 ? errNoH264 : "invalid signaling request");
  }
  bool ltrCapable = std::find(sr.features.begin(), sr.features.end(), "ltr") != sr.features.end();

  auto adm = admit(who.key, who.label, who.name, ltrCapable);
  if (!adm.err.empty()) {
    if (adm.err == errTooManyClients) {
      if (std::string more; refusalLogged(req.remoteAddr, more, true))
        logf(sfmt("[%s] offer rejected: already %d devices connected (--max-clients)", who.label.c_str(),
                  opts.maxClients) +
             more);
      return fail(503, sfmt("too many clients (max %d)", opts.maxClients));
    }
    logf("[" + who.label + "] session setup failed: " + adm.err);
    return fail(500, adm.err);
  }
  if (adm.replaced) adm.replaced->close("replaced by the same device reconnecting");

  std::string answer;
  std::string err = adm.p->negotiate(sr.sdp, answer);
  if (!err.empty()) {
    adm.p->close("setup failed: " + err);
    logf("[" + who.label + "] session setup failed: " + err);
    return fail(500, err);
  }
  return httpResponse{200, encodeJSON(json{{"sdp", answer}}) + "\n"};
}

}  // namespace norvale
