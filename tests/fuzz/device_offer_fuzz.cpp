// A device's offer as the host reads it before and during negotiation: the check before
// admission, the sections and codec choice, bundle normalisation, and the answer fix-ups
// (over the same bytes, as the engine's answer echoes much of the offer).
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/sdp_edit.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sdp(reinterpret_cast<const char*>(data), size);
  const offerProblem problem = checkOffer(sdp);
  const sdpOffer offer = parseOffer(sdp);
  bool sendable = false;
  for (const auto& m : offer.media) {
    std::string profile;
    int pt = chooseH264(m, profile);
    if (pt >= 0 && profile.empty()) __builtin_trap();
    if (pt >= 0 && m.kind == "video") sendable = true;
    chooseOpus(m);
  }
  transportCCExtension(offer.media);
  // A usable offer has media within the limit and H.264 the host can send.
  if (problem == offerProblem::none && (offer.media.empty() || offer.media.size() > maxOfferMediaSections || !sendable))
    __builtin_trap();
  // Both rewrites settle after one pass; a usable offer stays usable once bundled.
  const std::string bundled = bundleOfferSDP(sdp);
  if (bundleOfferSDP(bundled) != bundled) __builtin_trap();
  if (problem == offerProblem::none && checkOffer(bundled) != offerProblem::none) __builtin_trap();
  const std::string fixed = fixAnswerSDP(sdp);
  if (fixAnswerSDP(fixed) != fixed) __builtin_trap();
  return 0;
}
