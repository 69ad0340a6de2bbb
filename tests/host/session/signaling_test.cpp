#include <gtest/gtest.h>

#include <cstring>

#include "../fakes.h"

using namespace norvale;
using namespace norvale::testing;

TEST(DeviceIdentity, Table) {
  struct {
    std::string remote;
    signalRequest req;
    deviceID want;
  } cases[] = {
      {"10.0.0.1:5000", {"", "app", "ABCDEF", "iPad", "", {}}, {"device:ABCDEF", "iPad·abcd", "iPad"}},
      {"10.0.0.1:5000", {"", "app", "  AB  ", "iPad", "", {}}, {"device:AB", "iPad·ab", "iPad"}},
      {"10.0.0.1:5000",
       {"",
        " my\x01"
        "app ",
        "xyz1",
        "\x01\x02",
        "",
        {}},
       {"device:xyz1", "myapp·xyz1", "myapp"}},
      {"10.0.0.1:5000", {"", "", "dev", "", "", {}}, {"device:dev", "·dev", ""}},
      {"10.0.0.1:5000", {"", "app 1", "", "", "", {}}, {"addr:app 1@10.0.0.1", "app 1@10.0.0.1", "app 1"}},
      {"[fd00::1]:443", {"", "a\tb", " ", "", "", {}}, {"addr:a\tb@fd00::1", "ab@fd00::1", "ab"}},
      {"weird", {"", "c", "", "", "", {}}, {"addr:c@weird", "c@weird", "c"}},
  };
  for (auto& c : cases) {
    auto got = deviceIdentity(c.remote, c.req);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.label, c.want.label);
    EXPECT_EQ(got.name, c.want.name);
  }
}

TEST(SignalRequest, DecodingRules) {
  signalRequest r;
  ASSERT_TRUE(decodeSignalRequest(R"({"SDP":"v=0","Token":"t","DeViCe":"d","extra":{"x":[1]},"features":["ltr"]})", r));
  EXPECT_EQ(r.sdp, "v=0");
  EXPECT_EQ(r.token, "t");
  EXPECT_EQ(r.device, "d");
  EXPECT_EQ(r.features, std::vector<std::string>{"ltr"});
  signalRequest bad;
  for (const char* body : {R"({"sdp":5})", R"([1])", "nope", R"({"features":"ltr"})", R"({"features":[1]})"})
    EXPECT_FALSE(decodeSignalRequest(body, bad)) << body;
}

TEST(HandleOffer, ErrorTable) {
  options o;
  o.token = "s3cret";
  o.maxClients = 1;
  groupFixture f(o);
  auto post = [&](const std::string& body) { return f.group->handleOffer({"POST", body, false, "10.0.0.9:1234"}); };
  const std::string sdp = testOfferJSON();
  struct {
    httpResponse got;
    int status;
    std::string body;
  } cases[] = {
      {f.group->handleOffer({"GET", "", false, "10.0.0.9:1"}), 405, "{\"error\":\"POST required\"}\n"},
      {f.group->handleOffer({"POST", "", true, "10.0.0.9:1"}), 400, "{\"error\":\"failed to read request\"}\n"},
      {post("{not json"), 400, "{\"error\":\"invalid signaling request\"}\n"},
      {post(R"({"sdp":"   ","token":"s3cret"})"), 400, "{\"error\":\"invalid signaling request\"}\n"},
      {post(R"({"sdp":"v=0"})"), 403, "{\"error\":\"invalid token\"}\n"},
      {post(R"({"sdp":"v=0","token":"S3CRET"})"), 403, "{\"error\":\"invalid token\"}\n"},
      {post(R"({"sdp":)" + sdp + R"(,"token":"s3cret","device":"one"})"), 200, ""},
      {post(R"({"sdp":)" + sdp + R"(,"token":"s3cret","device":"two"})"), 503,
       "{\"error\":\"too many clients (max 1)\"}\n"},
      {post(R"({"sdp":)" + sdp + R"(,"token":"s3cret","device":"one"})"), 200, ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got.status, cases[i].status) << i;
    if (!cases[i].body.empty()) {
      EXPECT_EQ(cases[i].got.body, cases[i].body) << i;
    }
  }
  EXPECT_EQ(cases[6].got.body, "{\"sdp\":" + json("answer-for:" + testOffer()).dump() + "}\n");
  EXPECT_TRUE(
      f.logs.has("offer from 10.0.0.9:1234 rejected: invalid token (client=\"\"); the app's token must match --token"));
  EXPECT_TRUE(f.logs.has("[·two] offer rejected: already 1 devices connected (--max-clients)"));
  for (auto& l : f.logs.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << "token logged: " << l;
}

// Offers the host cannot use are refused before admission: no session, no backend.
TEST(HandleOffer, UnusableOffersAreRefusedBeforeAdmission) {
  options o;
  o.token = "s3cret";
  groupFixture f(o);
  std::string noH264 = testOffer();
  noH264.replace(noH264.find("H264/90000"), 10, "VP8/90000");
  std::string noFingerprint = testOffer();
  noFingerprint.erase(noFingerprint.find("a=fingerprint:"), strlen("a=fingerprint:sha-256 00\r\n"));
  struct {
    const char* name;
    std::string sdp;
    std::string token = "s3cret";
    int status;
    std::string error;
    std::string logged;
  } cases[] = {
      {"not SDP", "not an sdp", "s3cret", 400, "invalid signaling request", "[·dev] offer rejected: not SDP"},
      {"no fingerprint", noFingerprint, "s3cret", 400, "invalid signaling request",
       "[·dev] offer rejected: a media section without a DTLS fingerprint"},
      {"no H.264", noH264, "s3cret", 400, errNoH264, "[·dev] offer rejected: no H.264 video the host can send"},
      {"the token is checked first", "not an sdp", "wrong", 403, "invalid token", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.group->handleOffer(
        {"POST", json{{"sdp", c.sdp}, {"token", c.token}, {"device", "dev"}}.dump(), false, "10.0.0.1:1"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, signalErrorBody(c.error));
    if (!c.logged.empty()) {
      EXPECT_TRUE(f.logs.has(c.logged));
    }
  }
  EXPECT_EQ(f.group->peerCount(), 0u);
  EXPECT_TRUE(f.medias.empty()) << "a refused offer created the media backend";
  EXPECT_TRUE(f.pcs.empty());
}

TEST(HandleOffer, OversizedBodyIsCutAndRejected) {
  groupFixture f;
  std::string body = R"({"sdp":")" + std::string(maxOfferBytes, 'a') + "\"}";
  auto r = f.group->handleOffer({"POST", body, false, "10.0.0.1:1"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(f.group->peerCount(), 0u);
}

TEST(HandleOffer, EscapesAnswerTextAndFailsSetupCleanly) {
  groupFixture f;
  auto r = f.group->handleOffer({"POST", "{\"sdp\":" + testOfferJSON("<a&b>") + "}", false, "10.0.0.1:1"});
  EXPECT_EQ(r.body.rfind("{\"sdp\":\"answer-for:v=0\\r\\ns=\\u003ca\\u0026b\\u003e\\r\\nm=video", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find_first_of("<&>"), std::string::npos) << r.body;

  groupFixture g;
  g.negotiateError = "ICE gathering timed out";
  auto bad = g.offer("d1", "Pad");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"error\":\"ICE gathering timed out\"}\n");
  EXPECT_TRUE(g.logs.has("[Pad·d1] [teardown] connection closed: setup failed: ICE gathering timed out"));
  EXPECT_TRUE(g.logs.has("[Pad·d1] session setup failed: ICE gathering timed out"));
  // The only device failed: its backend was created, never started, and closed.
  EXPECT_EQ(g.media()->calls().back(), "close last client left (setup failed: ICE gathering timed out)");
  for (auto& c : g.media()->calls()) EXPECT_NE(c, "start");

  groupFixture h;
  h.mediaError = "track creation failed";
  auto r500 = h.offer("d1");
  EXPECT_EQ(r500.status, 500);
  EXPECT_EQ(r500.body, "{\"error\":\"track creation failed\"}\n");
  EXPECT_EQ(h.group->peerCount(), 0u);
}

TEST(HandleOffer, IdentityDecidesReplacement) {
  groupFixture f;
  ASSERT_EQ(f.offer("", "", "", "10.0.0.1:1000").status, 200);
  ASSERT_EQ(f.offer("", "", "", "10.0.0.1:2000").status, 200);  // same client, same address: same device
  EXPECT_EQ(f.group->peerCount(), 1u);
  EXPECT_TRUE(f.logs.has("[test@10.0.0.1] [teardown] connection closed: replaced by the same device reconnecting"));
  ASSERT_EQ(f.offer("", "", "", "10.0.0.2:1000").status, 200);  // another address: another device
  EXPECT_EQ(f.group->peerCount(), 2u);
  ASSERT_EQ(f.offer(" dev ", "", "").status, 200);
  ASSERT_EQ(f.offer("dev", "", "").status, 200);
  EXPECT_EQ(f.group->peerCount(), 3u);
}

TEST(HandleOffer, LtrFeatureMatchedExactly) {
  options o;
  groupFixture f(o);
  f.join("a", "A", false);
  auto pcA = f.pcs.back();
  ASSERT_EQ(f.offer("b", "B", R"(,"features":["LTR","x"])").status, 200);
  f.pcs.back()->state(pcState::connected);
  EXPECT_FALSE(f.group->ltrOn.load());
  groupFixture g;
  ASSERT_EQ(g.offer("b", "B", R"(,"features":["x","ltr"])").status, 200);
  g.pcs.back()->state(pcState::connected);
  EXPECT_TRUE(g.group->ltrOn.load());
}
