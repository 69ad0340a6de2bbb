#include "transport/ice_path_log.h"

#include <gtest/gtest.h>

#include "../../support/log_capture.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {
// The host owns 198.18.0.1; its relay has port 50000 allocated.
struct hooks {
  hooks() {
    setICERelayPortCheck([](int port) { return port == 50000; });
    setICEHostAddressCheck([](const std::string& a) { return a == "198.18.0.1"; });
  }
  ~hooks() {
    setICERelayPortCheck(nullptr);
    setICEHostAddressCheck(nullptr);
  }
};
iceCandidateInfo cand(const char* type, const char* addr, int port) { return {type, "udp", addr, port}; }
}  // namespace

TEST(IcePath, Describe) {
  hooks h;
  struct {
    const char* name;
    std::optional<icePairInfo> pair;
    const char* want;
  } cases[] = {
      {"no pair", std::nullopt, "unknown"},
      {"direct", icePairInfo{cand("host", "198.18.0.1", 40000), cand("host", "198.18.0.2", 50000)},
       "direct — local host udp 198.18.0.1:40000 ↔ remote host udp 198.18.0.2:50000"},
      {"through the host's own relay, seen as peer-reflexive",
       icePairInfo{cand("host", "198.18.0.1", 40000), cand("prflx", "198.18.0.1", 50000)},
       "relay(TURN) — local host udp 198.18.0.1:40000 ↔ remote prflx udp 198.18.0.1:50000"},
      {"a host address but no relay port",
       icePairInfo{cand("host", "198.18.0.1", 40000), cand("prflx", "198.18.0.1", 50001)},
       "direct — local host udp 198.18.0.1:40000 ↔ remote prflx udp 198.18.0.1:50001"},
      {"a relay port on another machine",
       icePairInfo{cand("host", "198.18.0.1", 40000), cand("srflx", "203.0.113.9", 50000)},
       "direct — local host udp 198.18.0.1:40000 ↔ remote srflx udp 203.0.113.9:50000"},
      {"a relay candidate", icePairInfo{cand("host", "198.18.0.1", 40000), cand("relay", "203.0.113.9", 3000)},
       "relay(TURN) — local host udp 198.18.0.1:40000 ↔ remote relay udp 203.0.113.9:3000"},
  };
  for (auto& c : cases) EXPECT_EQ(describeICEPair(c.pair), c.want) << c.name;
}

TEST(IcePath, Health) {
  auto now = std::chrono::system_clock::time_point(1800000000000ms);
  double nowMs = 1800000000000.0;
  struct {
    const char* name;
    icePairStats s;
    const char* want;
  } cases[] = {
      {"rtt and last response", {0.038, 0, nowMs - 6400}, "rtt 38ms, client last heard 6.4s ago"},
      {"the later of the two timestamps", {0, nowMs - 9000, nowMs - 2000}, "client last heard 2s ago"},
      {"heard more than an hour ago", {0.038, nowMs - 3601000, 0}, "rtt 38ms"},
      {"nothing known", {0, 0, 0}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(pairHealth(now, c.s), c.want) << c.name;
}

TEST(IcePath, StatsOfThePair) {
  iceStatsReport r = {
      {"T", "transport", {{"selected-candidate-pair-id", "P2"}}, {}},
      {"P1",
       "candidate-pair",
       {{"local-candidate-id", "L1"}, {"remote-candidate-id", "R1"}},
       {{"current-round-trip-time", 0.5}}},
      {"P2",
       "candidate-pair",
       {{"local-candidate-id", "L1"}, {"remote-candidate-id", "R2"}},
       {{"current-round-trip-time", 0.02}, {"last-response-received-timestamp", 123}}},
      {"L1",
       "local-candidate",
       {{"address", "198.18.0.1"}, {"candidate-type", "host"}, {"protocol", "udp"}},
       {{"port", 40000}}},
      {"R1",
       "remote-candidate",
       {{"address", "198.18.0.2"}, {"candidate-type", "host"}, {"protocol", "udp"}},
       {{"port", 1}}},
      {"R2",
       "remote-candidate",
       {{"address", "198.18.0.1"}, {"candidate-type", "relay"}, {"protocol", "udp"}},
       {{"port", 50000}}},
  };
  auto sel = selectedPair(r);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote, cand("relay", "198.18.0.1", 50000));
  icePairStats st;
  ASSERT_TRUE(pairStats(r, *sel, st));
  EXPECT_DOUBLE_EQ(st.currentRoundTripTime, 0.02);
  EXPECT_DOUBLE_EQ(st.lastResponseReceived, 123);
  EXPECT_FALSE(pairStats(r, icePairInfo{cand("host", "198.18.0.1", 40000), cand("host", "198.18.0.9", 1)}, st));
}

TEST(IcePath, Lines) {
  hooks h;
  norvale::testing::logCapture logs;
  icePairInfo pair{cand("host", "198.18.0.1", 40000), cand("prflx", "198.18.0.1", 50000)};
  iceStatsReport report = {
      {"P",
       "candidate-pair",
       {{"local-candidate-id", "L"}, {"remote-candidate-id", "R"}},
       {{"current-round-trip-time", 0.038}}},
      {"L", "local-candidate", {{"address", "198.18.0.1"}}, {{"port", 40000}}},
      {"R", "remote-candidate", {{"address", "198.18.0.1"}}, {{"port", 50000}}},
  };
  icePathLog log("norvale-webrtc-host [dev]", [&](iceStatsReport& r) {
    r = report;
    return true;
  });
  log.logDrop("failed");
  log.selected(pair);
  log.logDrop("disconnected");
  auto l = logs.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find("norvale-webrtc-host [dev]: ICE failed before any path was selected"), std::string::npos);
  EXPECT_NE(l[1].find("norvale-webrtc-host [dev]: ICE path selected: relay(TURN) — local host udp 198.18.0.1:40000 "
                      "↔ remote prflx udp 198.18.0.1:50000"),
            std::string::npos);
  EXPECT_NE(l[2].find("norvale-webrtc-host [dev]: ICE disconnected on relay(TURN) — local host udp "
                      "198.18.0.1:40000 ↔ remote prflx udp 198.18.0.1:50000 (rtt 38ms)"),
            std::string::npos)
      << l[2];
}
