// Offers as browsers write them, for the tests of the SDP editing and of the engine.
#pragma once
#include <string>

namespace norvale::testing {

// One transport's attributes, as a browser repeats them in every bundled section.
#define TRANSPORT                                                                                       \
  "c=IN IP4 0.0.0.0\r\n"                                                                                \
  "a=ice-ufrag:Ab1C\r\n"                                                                                \
  "a=ice-pwd:q3Xo0a1b2c3d4e5f6g7h8i9j\r\n"                                                              \
  "a=fingerprint:sha-256 "                                                                              \
  "3C:4F:0B:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD\r\n" \
  "a=setup:actpass\r\n"

inline const char* const kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n" TRANSPORT
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" TRANSPORT
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" TRANSPORT
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";
#undef TRANSPORT

// The same offer with one set of ICE credentials (max-bundle) and with credentials and
// candidates of their own in each bundled section (balanced, as aiortc offers).
inline std::string balancedOffer() {
  std::string o = kOffer;
  auto replaceNth = [&](const std::string& what, const std::string& with, int n) {
    size_t at = std::string::npos, from = 0;
    for (int i = 0; i <= n; i++, from = at + 1) at = o.find(what, from);
    o.replace(at, what.size(), with);
  };
  replaceNth("a=ice-ufrag:Ab1C", "a=ice-ufrag:Zz9Y", 1);
  replaceNth("a=ice-pwd:q3Xo0a1b2c3d4e5f6g7h8i9j", "a=ice-pwd:zzzzzzzzzzzzzzzzzzzzzzzz", 1);
  replaceNth("a=ice-ufrag:Ab1C", "a=ice-ufrag:Xx8W", 1);
  replaceNth("a=mid:1\r\n", "a=mid:1\r\na=candidate:1 1 udp 2130706431 198.18.0.2 40001 typ host\r\n", 0);
  return o;
}

}  // namespace norvale::testing
