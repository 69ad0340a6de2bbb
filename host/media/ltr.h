// LTR acknowledgement bookkeeping (recovery policy and metadata come with the video path).
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace norvale {

class ltrAcks {
 public:
  static constexpr size_t maxIds = 32;
  // Records device's acknowledgement of id; true exactly once, when every required
  // device has acknowledged it.
  bool ack(uint32_t id, uint64_t device, const std::vector<uint64_t>& required);
  void reset();

 private:
  std::mutex mu_;
  std::map<uint32_t, std::set<uint64_t>> acks_;
  std::set<uint32_t> sent_;
  std::deque<uint32_t> order_;
};

}  // namespace norvale

#include <chrono>
#include <span>
#include <string>

namespace norvale {

// Rate limits of picture-loss recovery: at most one request a second unless forced, at
// most two LTR refreshes in any 3 seconds.
class recoveryPolicy {
 public:
  using clock = std::chrono::steady_clock;
  // "" (swallowed), "ltr-refresh" or "idr".
  std::string choose(clock::time_point now, bool ltr, bool force);
  clock::duration sinceLastRequest(clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<clock::time_point> lastReq_;
  std::vector<clock::time_point> refreshes_;
  int streak_ = 0;  // refreshes answered in a row, each request less than 5 s after the one before
};

struct ltrMeta {
  bool hasId = false;
  uint32_t id = 0;
  bool refresh = false;
};

inline constexpr char ltrMetaUUID[] = "NorvaleLTRmeta01";

// Parses one NAL unit (without start code) as the LTR metadata SEI.
bool parseLTRSEI(std::span<const uint8_t> nal, ltrMeta& out);
// Finds the metadata SEI in an access unit; returns the metadata and the access unit
// without that NAL unit (unchanged when there is none).
ltrMeta takeLTRMeta(std::span<const uint8_t> au, std::vector<uint8_t>& rest);
// {"t":"ltr",...} or {"t":"ltrrefresh",...}; "" when the metadata names nothing.
std::string ltrMessage(const ltrMeta& m, uint32_t ts);

}  // namespace norvale
