// The SDP the host reads and writes: the check of a device's offer before admission, the
// codec choice, bundle normalisation and the answer fix-ups, each as a table of named cases.
#include "transport/sdp_edit.h"

#include <gtest/gtest.h>

#include "offers.h"

using namespace norvale;
using namespace norvale::testing;

namespace {

// kOffer with `what` replaced by `with` everywhere.
std::string edited(std::string o, const std::string& what, const std::string& with) {
  for (size_t at = o.find(what); at != std::string::npos; at = o.find(what, at + with.size()))
    o.replace(at, what.size(), with);
  return o;
}
std::string edited(const std::string& what, const std::string& with) { return edited(kOffer, what, with); }

// The video section's codecs replaced by the given m-line formats and attributes.
std::string videoCodecs(const std::string& formats, const std::string& attributes) {
  std::string o = edited("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\n");
  size_t from = o.find("a=rtpmap:102"), to = o.find("m=audio");
  return o.replace(from, to - from, attributes);
}

// o without the lines that start with prefix; with `after`, only the first such line after it.
std::string withoutLines(std::string o, const std::string& prefix, const std::string& after = "") {
  for (size_t at = o.find(prefix, after.empty() ? 0 : o.find(after)); at != std::string::npos;
       at = o.find(prefix, at)) {
    o.erase(at, o.find("\r\n", at) + 2 - at);
    if (!after.empty()) break;
  }
  return o;
}

// The session part followed by n audio sections.
std::string sections(int n) {
  std::string o =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:Ab1C\r\n"
      "a=ice-pwd:q3Xo0a1b2c3d4e5f6g7h8i9j\r\na=fingerprint:sha-256 3C:4F\r\n";
  for (int i = 0; i < n; i++) o += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
  return o;
}

const std::string kTransport =
    "a=ice-ufrag:Ab1C\r\na=ice-pwd:q3Xo0a1b2c3d4e5f6g7h8i9j\r\na=fingerprint:sha-256 "
    "3C:4F:0B:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD\r\n";

}  // namespace

TEST(SdpEdit, OfferCheck) {
  const std::string h264 = "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  struct {
    const char* name;
    std::string offer;
    offerProblem want;
  } cases[] = {
      {"a browser's offer, one transport for the bundle", kOffer, offerProblem::none},
      {"each bundled section with a transport of its own", balancedOffer(), offerProblem::none},
      {"LF line endings", edited("\r\n", "\n"), offerProblem::none},
      {"credentials and fingerprint at session level only",
       edited(withoutLines(kOffer, "a=ice-"), "a=msid-semantic: WMS\r\n", "a=msid-semantic: WMS\r\n" + kTransport),
       offerProblem::none},
      {"the codec name in lower case", edited("H264/90000", "h264/90000"), offerProblem::none},
      {"H.264 only in a rejected video section", edited("m=video 9 ", "m=video 0 "), offerProblem::noH264},
      {"H.264 in a bundle-only video section marked so",
       edited(edited("m=video 9 ", "m=video 0 "), "a=mid:0\r\n", "a=mid:0\r\na=bundle-only\r\n"), offerProblem::none},
      {"not SDP at all", "not an sdp", offerProblem::notSDP},
      {"blank lines only", "\r\n\r\n", offerProblem::notSDP},
      {"a version other than 0 first", edited("v=0\r\n", "v=1\r\n"), offerProblem::notSDP},
      {"a line that is not type=value", edited("s=-\r\n", "s=-\r\ngarbage\r\n"), offerProblem::notSDP},
      {"an upper-case line type", edited("s=-\r\n", "S=-\r\n"), offerProblem::notSDP},
      {"a NUL inside a line", edited("s=-\r\n", std::string("s=-\0x\r\n", 7)), offerProblem::notSDP},
      {"a CR inside a line", edited("s=-\r\n", "s=-\rx\r\n"), offerProblem::notSDP},
      {"an m-line without formats", edited("m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio 9 UDP/TLS/RTP/SAVPF"),
       offerProblem::notSDP},
      {"an m-line with a port out of range", edited("m=audio 9 ", "m=audio 70000 "), offerProblem::notSDP},
      {"an m-line with a port that is not a number", edited("m=audio 9 ", "m=audio x9 "), offerProblem::notSDP},
      {"no media section", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", offerProblem::noMedia},
      {"every media section rejected",
       edited(edited(edited("m=video 9 ", "m=video 0 "), "m=audio 9 ", "m=audio 0 "), "m=application 9 ",
              "m=application 0 "),
       offerProblem::noMedia},
      {"as many media sections as allowed", sections(maxOfferMediaSections), offerProblem::noH264},
      {"one media section too many", sections(maxOfferMediaSections + 1), offerProblem::tooManyMedia},
      {"no ICE credentials", withoutLines(kOffer, "a=ice-"), offerProblem::noICECredentials},
      {"one section without its password", withoutLines(kOffer, "a=ice-pwd:", "m=audio"),
       offerProblem::noICECredentials},
      {"an empty user fragment", edited("a=ice-ufrag:Ab1C", "a=ice-ufrag:"), offerProblem::noICECredentials},
      {"no DTLS fingerprint", withoutLines(kOffer, "a=fingerprint:"), offerProblem::noFingerprint},
      {"Firefox without its H.264 plugin: VP8, VP9 and AV1",
       videoCodecs("120 124 121 125 99 100",
                   "a=rtpmap:120 VP8/90000\r\na=rtpmap:124 rtx/90000\r\na=fmtp:124 apt=120\r\n"
                   "a=rtpmap:121 VP9/90000\r\na=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=121\r\n"
                   "a=rtpmap:99 AV1/90000\r\na=rtpmap:100 rtx/90000\r\na=fmtp:100 apt=99\r\n"),
       offerProblem::noH264},
      {"H.264 in packetization mode 0 only",
       videoCodecs("102", "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"),
       offerProblem::noH264},
      {"H.264 without format parameters", videoCodecs("102", "a=rtpmap:102 H264/90000\r\n"), offerProblem::noH264},
      {"H.264 named by an rtpmap the m-line does not list", videoCodecs("96", h264), offerProblem::noH264},
      {"video the device only sends", edited("a=recvonly\r\n", "a=sendonly\r\n"), offerProblem::noH264},
      {"video the device neither sends nor receives", edited("a=recvonly\r\n", "a=inactive\r\n"), offerProblem::noH264},
      {"video in both directions", edited("a=recvonly\r\n", "a=sendrecv\r\n"), offerProblem::none},
      {"no direction stated: both", withoutLines(kOffer, "a=recvonly"), offerProblem::none},
      {"audio and data channels only", sections(1), offerProblem::noH264},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offerProblemText(checkOffer(c.offer)), std::string(offerProblemText(c.want)));
  }
}

TEST(SdpEdit, ReadsTheOffersSections) {
  sdpOffer o = parseOffer(kOffer);
  ASSERT_EQ(o.media.size(), 3u);
  const sdpMedia& v = o.media[0];
  EXPECT_EQ(v.kind, "video");
  EXPECT_EQ(v.port, 9);
  EXPECT_EQ(v.pts, std::vector<int>{102});
  EXPECT_EQ(v.twccExt, 3);
  EXPECT_EQ(v.playoutExt, 6);
  EXPECT_EQ(v.direction, "recvonly");
  EXPECT_EQ(v.iceUfrag, "Ab1C");
  EXPECT_EQ(o.media[1].fmtp.at(111), "minptime=10;useinbandfec=1");
  EXPECT_EQ(chooseOpus(o.media[1]), 111);
  EXPECT_EQ(chooseOpus(o.media[0]), -1);
  EXPECT_EQ(o.media[2].kind, "application");
  EXPECT_TRUE(o.media[2].pts.empty());
  EXPECT_EQ(transportCCExtension(o.media), 3);
  EXPECT_EQ(transportCCExtension(parseOffer(withoutLines(kOffer, "a=extmap:3 ")).media), 0);
}

TEST(SdpEdit, H264Choice) {
  auto line = [](int pt, const std::string& fmtp) {
    return "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
  };
  struct {
    const char* name;
    std::string formats, attributes;
    int wantPT;
    std::string wantProfile;
  } cases[] = {
      {"42e01f before 42001f and main profile", "127 102 106",
       line(127, "packetization-mode=1;profile-level-id=4d001f") +
           line(102, "packetization-mode=1;profile-level-id=42001f") +
           line(106, "level-asymmetry-allowed=1; packetization-mode=1;profile-level-id=42E01F"),
       106, "42E01F"},
      {"42001f before main profile", "127 102",
       line(127, "packetization-mode=1;profile-level-id=4d001f") +
           line(102, "packetization-mode=1;profile-level-id=42001f"),
       102, "42001f"},
      {"any other profile when it is the only one", "127", line(127, "packetization-mode=1;profile-level-id=64001f"),
       127, "64001f"},
      {"no profile stated: constrained baseline", "98", line(98, "packetization-mode=1"), 98, "42e01f"},
      {"packetization mode 0 is not sent", "104", line(104, "packetization-mode=0;profile-level-id=42e01f"), -1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdpOffer o = parseOffer(videoCodecs(c.formats, c.attributes));
    std::string profile;
    EXPECT_EQ(chooseH264(o.media[0], profile), c.wantPT);
    EXPECT_EQ(profile, c.wantProfile);
  }
}

TEST(SdpEdit, BundledSectionsTakeTheTaggedTransport) {
  std::string got = bundleOfferSDP(balancedOffer());
  EXPECT_EQ(got.find("Zz9Y"), std::string::npos);
  EXPECT_EQ(got.find("Xx8W"), std::string::npos);
  EXPECT_EQ(got.find("zzzz"), std::string::npos);
  EXPECT_EQ(got.find("40001"), std::string::npos);
  size_t n = 0;
  for (size_t at = got.find("a=ice-ufrag:Ab1C"); at != std::string::npos; at = got.find("a=ice-ufrag:Ab1C", at + 1))
    n++;
  EXPECT_EQ(n, 3u);
  // Offers that already share one transport, or bundle nothing, pass unchanged.
  EXPECT_EQ(bundleOfferSDP(kOffer), kOffer);
  std::string unbundled = balancedOffer();
  unbundled.erase(unbundled.find("a=group:BUNDLE 0 1 2\r\n"), 22);
  EXPECT_EQ(bundleOfferSDP(unbundled), unbundled);
}

TEST(SdpEdit, AnswerFixes) {
  struct {
    const char* name;
    std::string answer, want;
  } cases[] = {
      {"IPv6 and TCP candidates go; IPv4 over UDP and mDNS names stay",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
       "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host\r\n"
       "a=candidate:2 1 UDP 2015363327 fd00::1 40001 typ host\r\n"
       "a=candidate:3 1 TCP 1015021823 198.18.0.1 9 typ host tcptype active\r\n"
       "a=candidate:4 1 udp 2015363327 0b4e.local 40002 typ host\r\n"
       "a=candidate:5 1 UDP\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
       "a=candidate:1 1 UDP 2015363327 198.18.0.1 40000 typ host\r\n"
       "a=candidate:4 1 udp 2015363327 0b4e.local 40002 typ host\r\n"},
      {"goog-remb after each video codec that lacks it, never for retransmission, never twice",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
       "a=rtpmap:96 H264/90000\r\na=rtpmap:97 RTX/90000\r\na=fmtp:97 apt=96\r\n"
       "a=rtpmap:98 H264/90000\r\na=rtcp-fb:98 goog-remb\r\n",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
       "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtpmap:97 RTX/90000\r\na=fmtp:97 apt=96\r\n"
       "a=rtpmap:98 H264/90000\r\na=rtcp-fb:98 goog-remb\r\n"},
      {"audio gets no goog-remb", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n"},
      {"a media-level msid from the first source that names one, after the mid",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=ssrc:7 cname:x\r\na=ssrc:7 msid:norvale-host a1\r\n"
       "a=ssrc:8 msid:other b\r\n",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:norvale-host a1\r\na=ssrc:7 cname:x\r\n"
       "a=ssrc:7 msid:norvale-host a1\r\na=ssrc:8 msid:other b\r\n"},
      {"a section without a mid gets the msid at its end", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:7 msid:s t\r\n",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ssrc:7 msid:s t\r\na=msid:s t\r\n"},
      {"a media-level msid already there is kept alone",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:mine a\r\na=ssrc:7 msid:norvale-host a1\r\n",
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=msid:mine a\r\na=ssrc:7 msid:norvale-host a1\r\n"},
      {"LF endings become CRLF, blank lines go, the session part stays",
       "v=0\ns=-\n\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n\na=mid:2\n",
       "v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n"},
      {"nothing in, nothing out", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = fixAnswerSDP(c.answer);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fixAnswerSDP(got), got) << "fixed twice";
  }
}
