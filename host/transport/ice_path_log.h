// Which network path each device's session uses: the ICE candidate pair selected for the
// connection (direct, or through the host's own TURN relay), logged when it is selected
// or changes, and again, with its round-trip time and how long ago the device was last
// heard, when the connection goes disconnected or failed.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvale {

struct iceCandidateInfo {
  std::string type;      // "host", "srflx", "prflx" or "relay"
  std::string protocol;  // "udp" or "tcp"
  std::string address;
  int port = 0;
  bool operator==(const iceCandidateInfo&) const = default;
};

struct icePairInfo {
  iceCandidateInfo local, remote;
  bool operator==(const icePairInfo&) const = default;
};

// One entry of a statistics report: its id, its type ("candidate-pair",
// "local-candidate", "remote-candidate", …) and its fields as text or numbers.
struct iceStatsEntry {
  std::string id, type;
  std::map<std::string, std::string> text;
  std::map<std::string, double> num;
  std::string str(const std::string& k) const {
    auto it = text.find(k);
    return it == text.end() ? "" : it->second;
  }
  double number(const std::string& k) const {
    auto it = num.find(k);
    return it == num.end() ? 0 : it->second;
  }
};
using iceStatsReport = std::vector<iceStatsEntry>;

// What the health line needs of a candidate pair: the current round-trip time (seconds)
// and the times the device was last heard (milliseconds since the epoch; 0 = never).
struct icePairStats {
  double currentRoundTripTime = 0;
  double lastRequestReceived = 0;
  double lastResponseReceived = 0;
};

// Whether a UDP port is one of the host's own TURN relay ports; set once at start by the
// process that runs the relay.
void setICERelayPortCheck(std::function<bool(int)> inUse);
// Whether an address text is one of this host's interface addresses; tests replace it.
void setICEHostAddressCheck(std::function<bool(const std::string&)> isHost);

bool isTURNRelayCandidate(const iceCandidateInfo& c);
std::string describeICEPair(const std::optional<icePairInfo>& pair);
// The statistics of `pair` in the report; false when the report has none.
bool pairStats(const iceStatsReport& report, const icePairInfo& pair, icePairStats& out);
std::string pairHealth(std::chrono::system_clock::time_point now, const icePairStats& s);
// The pair the report's transport names as selected; none when there is none yet.
std::optional<icePairInfo> selectedPair(const iceStatsReport& report);

class icePathLog {
 public:
  // `stats` takes a statistics report of the connection; false when there is none.
  icePathLog(std::string tag, std::function<bool(iceStatsReport&)> stats)
      : tag_(std::move(tag)), stats_(std::move(stats)) {}
  // ICE selected a pair (also a change of pair): stored and logged.
  void selected(const icePairInfo& pair);
  // The current pair, if any.
  std::optional<icePairInfo> pair() const;
  // The connection went "disconnected" or "failed".
  void logDrop(const std::string& what);

 private:
  std::string tag_;
  std::function<bool(iceStatsReport&)> stats_;
  mutable std::mutex mu_;  // guards pair_
  std::optional<icePairInfo> pair_;
};

// The path log of one peer connection; the connection reports selected pairs to it.
std::unique_ptr<icePathLog> watchICEPath(std::string tag, std::function<bool(iceStatsReport&)> stats);

}  // namespace norvale
