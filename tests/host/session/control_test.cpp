// Control messages decoded before anything acts on them, and what a device can make the
// host write into its log.
#include <gtest/gtest.h>

#include <chrono>

#include "../fakes.h"
#include "app/jsonutil.h"
#include "session/control_message.h"

using namespace norvale;
using namespace norvale::testing;

TEST(ControlDecode, Table) {
  struct {
    const char* name;
    std::string text;
    controlDecode want;
    std::string t;
    bool fieldsOk;
    std::function<void(const controlMessage&)> check;
  } cases[] = {
      {"not JSON", "{bad", controlDecode::unparsable, "", true, nullptr},
      {"an array", "[1]", controlDecode::unparsable, "", true, nullptr},
      {"t not a string", R"({"t":5})", controlDecode::unparsable, "", true, nullptr},
      {"bps not an integer", R"({"t":"bitrate","bps":"x"})", controlDecode::unparsable, "", true, nullptr},
      {"null", "null", controlDecode::ok, "", true, nullptr},
      {"too long", std::string(maxControlMessage + 1, ' '), controlDecode::tooLong, "", true, nullptr},
      {"bitrate", R"({"t":"bitrate","bps":2500000})", controlDecode::ok, "bitrate", true,
       [](const controlMessage& m) { EXPECT_EQ(m.bps, 2500000); }},
      {"clipboard", R"({"t":"clipboard","s":"hi\nthere"})", controlDecode::ok, "clipboard", true,
       [](const controlMessage& m) { EXPECT_EQ(m.s, "hi\nthere"); }},
      {"ltrack", R"({"t":"ltrack","id":7})", controlDecode::ok, "ltrack", true,
       [](const controlMessage& m) { EXPECT_EQ(m.ltrID, 7u); }},
      {"ltrack without id", R"({"t":"ltrack"})", controlDecode::ok, "ltrack", false, nullptr},
      {"ltrack id too large", R"({"t":"ltrack","id":4294967296})", controlDecode::ok, "ltrack", false, nullptr},
      {"display", R"({"t":"display","id":2})", controlDecode::ok, "display", true,
       [](const controlMessage& m) { EXPECT_EQ(m.displayID, 2); }},
      {"display negative", R"({"t":"display","id":-1})", controlDecode::ok, "display", false, nullptr},
      {"display null", R"({"t":"display","id":null})", controlDecode::ok, "display", false, nullptr},
      {"display past int", R"({"t":"display","id":2147483648})", controlDecode::ok, "display", false, nullptr},
      {"quality all", R"({"t":"quality","fps":240,"maxWidth":1280,"bitrate":8000000})", controlDecode::ok, "quality",
       true,
       [](const controlMessage& m) {
         EXPECT_EQ(m.quality, (qualityRequest{120, 1280, 8000000}));
       }},
      {"quality none set", R"({"t":"quality","fps":0,"maxWidth":-5,"bitrate":-1})", controlDecode::ok, "quality", true,
       [](const controlMessage& m) {
         EXPECT_EQ(m.quality, (qualityRequest{0, -1, 0}));
       }},
      {"quality nulls", R"({"t":"quality","fps":null})", controlDecode::ok, "quality", true,
       [](const controlMessage& m) {
         EXPECT_EQ(m.quality, (qualityRequest{0, -1, 0}));
       }},
      {"quality text", R"({"t":"quality","fps":"30"})", controlDecode::ok, "quality", false, nullptr},
      {"quality fps past int", R"({"t":"quality","fps":4294967296})", controlDecode::ok, "quality", false, nullptr},
      {"update", R"({"t":"update","v":"1.0.90"})", controlDecode::ok, "update", true,
       [](const controlMessage& m) { EXPECT_EQ(m.version, "1.0.90"); }},
      {"update v not text", R"({"t":"update","v":5})", controlDecode::ok, "update", true,
       [](const controlMessage& m) { EXPECT_EQ(m.version, ""); }},
      {"takeover", R"({"t":"takeover"})", controlDecode::ok, "takeover", true, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlMessage m;
    m.t = "left over";
    ASSERT_EQ(decodeControl(c.text, m), c.want);
    if (c.want != controlDecode::ok) continue;
    EXPECT_EQ(m.t, c.t);
    EXPECT_EQ(m.fieldsOk, c.fieldsOk);
    if (c.check) c.check(m);
  }
}

namespace {
// Every captured line is one line: a single line feed, at its end.
void expectOneLineEach(logCapture& logs, size_t maxBytes) {
  for (auto& l : logs.lines()) {
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l.substr(0, 300);
    EXPECT_LE(l.size(), maxBytes) << l.substr(0, 300);
  }
}
}  // namespace

TEST(DeviceText, CannotForgeOrFloodLogLines) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");  // B controls
  std::string forged = "\n2026/12/15 02:44:39.123456 norvale-webrtc-host: [A·a] took control";
  std::string huge(maxControlMessage - 100, 'x');
  struct {
    const char* name;
    const char* channel;
    std::string text;
    const char* logged;  // the start of what the line says after the label
  } cases[] = {
      {"unparsable control", "control", "{bad" + forged, "[A·a] [control] unparsable: \"{bad\\n2026/12/15"},
      {"unknown control type", "control", R"({"t":"wat","pad":")" + huge + R"("})",
       "[A·a] [control] \"{\\\"t\\\":\\\"wat\\\",\\\"pad\\\":\\\"xxx"},
      {"unparsable input", "input", "{bad" + forged, "[A·a] [input] unparsable: \"{bad\\n2026/12/15"},
      {"update version", "control", R"({"t":"update","v":")" + std::string(5000, 'v') + "\\n" + R"("})",
       "[A·a] [update] request for \"vvv"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    a->message(c.channel, c.text);
    EXPECT_TRUE(logs.has(c.logged));
    // No line of the log is the forged one (it only appears quoted inside another).
    for (auto& l : logs.lines()) EXPECT_NE(l.find("norvale-webrtc-host: [A·a] took control"), 27u) << l;
    expectOneLineEach(logs, 400);
  }
  EXPECT_TRUE(f.group->isController(2));
}

TEST(DeviceText, LinesOfRefusedMessagesAreLimitedPerDevice) {
  groupFixture f;
  auto a = f.join("a", "A");
  auto b = f.join("b", "B");
  logCapture logs;
  for (int i = 0; i < 100; i++) {
    a->message("input", "{bad");
    a->message("control", "[[[");
  }
  b->message("control", R"({"t":"wat"})");  // another device has lines of its own
  EXPECT_LE(logs.count("[A·a]"), 5);
  EXPECT_GE(logs.count("[A·a] [input] unparsable: "), 1);
  EXPECT_EQ(logs.count("[B·b] [control] "), 1);
}

TEST(DeviceText, RefusedOffersAreCutAndLimitedPerAddress) {
  options o;
  o.token = "s3cret";
  groupFixture f(o);
  std::string client(maxOfferBytes - 1000, 'c');
  client += "\\n2026/12/15 02:44:39.123456 forged";
  logCapture logs;
  // Two offers with the long client value, then many small ones from the same address: at
  // most three lines a second get through, however slow the build.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 22; i++) {
    auto r =
        f.group->handleOffer({"POST", R"({"sdp":"v=0","token":"nope","client":")" + (i < 2 ? client : "x") + R"("})",
                              false, "10.9.0.1:1000"});
    EXPECT_EQ(r.status, 403);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  // Another address has lines of its own.
  f.group->handleOffer({"POST", R"({"sdp":"v=0","token":"nope"})", false, "10.9.0.2:1000"});
  EXPECT_GE(logs.count("offer from 10.9.0.1:1000 rejected: invalid token (client=\"cccc"), 1);
  EXPECT_LE(logs.count("offer from 10.9.0.1:1000 rejected: invalid token"), 3 * (1 + seconds.count()));
  EXPECT_EQ(logs.count("offer from 10.9.0.2:1000 rejected: invalid token (client=\"\")"), 1);
  EXPECT_FALSE(logs.has("forged"));
  expectOneLineEach(logs, 400);
}

TEST(DeviceText, LabelsAreShortAndPrintable) {
  signalRequest r;
  r.name = std::string(5000, 'n');
  r.device = "\n\x1b[0mdev";
  auto id = deviceIdentity("10.0.0.1:5", r);
  EXPECT_EQ(id.label.find_first_of("\n\x1b"), std::string::npos) << id.label;
  EXPECT_LE(id.label.size(), 80u);
  signalRequest noDevice;
  noDevice.client = std::string(5000, 'c') + "\n";
  id = deviceIdentity("10.0.0.1:5", noDevice);
  EXPECT_EQ(id.label.find('\n'), std::string::npos);
  EXPECT_LE(id.label.size(), 100u);
  EXPECT_TRUE(id.label.ends_with("@10.0.0.1")) << id.label;
}
