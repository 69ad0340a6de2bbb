// The SDP the host reads and writes around the WebRTC engine: a device's offer checked
// before the device is admitted, its codecs and header extensions picked, its bundled
// transports made one, and the engine's answer fixed up for the devices' stacks. Text in,
// text out: nothing here touches the engine.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace norvale {

inline constexpr const char* transportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// An offer with more media sections than this is refused: each one would cost the engine
// a transceiver (a device needs three: video, audio and its data channels).
inline constexpr size_t maxOfferMediaSections = 16;

// One media section ("m=" line and its attributes) of an offer.
struct sdpMedia {
  std::string kind;  // "video", "audio", "application", …
  int port = -1;     // -1: not a number
  std::vector<int> pts;
  std::map<int, std::string> rtpmap;  // payload type → "H264/90000"
  std::map<int, std::string> fmtp;    // payload type → its format parameters
  int twccExt = 0;                    // id of the transport-wide sequence number extension; 0 = none
  int playoutExt = 0;                 // id of the playout-delay extension; 0 = none
  std::string direction;              // "sendrecv", "sendonly", "recvonly", "inactive"; "" = not stated
  std::string iceUfrag, icePwd, fingerprint;
  bool bundleOnly = false;
};

struct sdpOffer {
  std::string iceUfrag, icePwd, fingerprint, direction;  // session level
  std::vector<sdpMedia> media;
};

// The media sections of an SDP text with their attributes; lenient, for text already
// checked (or produced by the host itself).
sdpOffer parseOffer(const std::string& sdp);

// Why a device's offer cannot be answered, found before the device is admitted.
enum class offerProblem {
  none,
  notSDP,            // no "v=0" first, a line not of the form "x=…", a control character, a bad "m=" line
  noMedia,           // no media section with a port
  tooManyMedia,      // more than maxOfferMediaSections
  noICECredentials,  // a media section without ice-ufrag and ice-pwd (its own or the session's)
  noFingerprint,     // a media section without a DTLS fingerprint (its own or the session's)
  noH264,            // no video section the host can send H.264 in (packetization mode 1)
};

[[nodiscard]] offerProblem checkOffer(const std::string& sdp);
// The problem in words, for the log.
const char* offerProblemText(offerProblem p);

// The device's H.264 payload type with packetization mode 1, 42e01f preferred, then
// 42001f, then any other profile, and its profile-level-id ("42e01f" when it states none);
// -1 when there is none.
int chooseH264(const sdpMedia& m, std::string& profile);
// The device's Opus payload type; -1 when there is none.
int chooseOpus(const sdpMedia& m);
// The transport-wide sequence number extension id the device offered (1…14), 0 for none.
int transportCCExtension(const std::vector<sdpMedia>& media);

// Offer pre-processing: the m-sections of the offer's BUNDLE group that carry ICE
// credentials of their own (JSEP's "balanced" policy) get those of the group's tagged
// section, whose transport the answer uses for the whole group, and lose their own
// candidates. Other offers are returned unchanged.
std::string bundleOfferSDP(const std::string& sdp);

// Answer post-processing: drops IPv6 and TCP candidates, adds goog-remb feedback to
// every video codec that lacks it (retransmission aside), and a media-level msid from the
// source attributes. Lines end in CRLF; empty lines go.
std::string fixAnswerSDP(const std::string& sdp);

}  // namespace norvale
