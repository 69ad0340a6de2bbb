// Long-term reference bookkeeping: the two slots, their identifiers, the
// host's acknowledgements and the metadata words of each access unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvale::capture {

enum class LtrSlotState { Empty, Marked, Acknowledged };

struct LtrSlot {
  std::uint32_t id = 0;
  LtrSlotState state = LtrSlotState::Empty;
  // How the encoder names the stored picture (for its feedback interfaces).
  std::uint32_t frameNum = 0;      // frame_num of the stored picture
  std::uint32_t markFrameNum = 0;  // frame_num of the picture whose marking stored it
  std::uint32_t idrPicId = 0;
};

// Identifier of the first stored frame from the wall clock: milliseconds since
// 1970 modulo 4000000000, never 0 (a clock before 1970 gives 1).
std::uint32_t initialLtrId(std::int64_t unixMillis);
std::uint32_t initialLtrIdNow();

// What the encoder reports about one access unit.
struct LtrReport {
  std::optional<std::uint32_t> info;  // low 16 bits: slot stored or 0xFFFF; high 16: referenced slots
  std::uint32_t storedFrameNum = 0;
  std::uint32_t frameNum = 0;
  std::uint32_t idrPicId = 0;

  // The slot this picture was stored in, if any.
  std::optional<int> storedSlot() const {
    if (!info || (*info & 0xFFFFu) > 1) return std::nullopt;
    return static_cast<int>(*info & 0xFFFFu);
  }
};

// Long-term frames are marked about once a second of wall time, whatever the
// number of pictures encoded meanwhile (idle skip encodes few).
inline constexpr std::chrono::seconds kLtrMarkInterval{1};

struct LtrState {
  bool enabled = false;
  LtrSlot slots[2];
  std::uint32_t nextId = 1;
  bool refreshPending = false;
  std::uint64_t refreshPicture = 0;
  bool fallbackKeyframe = false;
  // When the last long-term frame was stored (the start of streaming before any).
  std::chrono::steady_clock::time_point lastMark{};

  // Marks the slots holding these identifiers as acknowledged; returns the
  // slots that became acknowledged now (bit 0 and bit 1).
  unsigned applyAcks(const std::vector<std::uint32_t>& ids);
  std::optional<int> newestAcknowledged() const;
  // The slot a new mark should fill: an empty one, else never the one holding
  // the newest acknowledged frame, else the older one.
  int slotToMark() const;
  bool markDue(std::chrono::steady_clock::time_point now) const {
    return enabled && now - lastMark >= kLtrMarkInterval;
  }
  // The metadata text of access unit number n (empty for none); prints the
  // fallback diagnostic and sets fallbackKeyframe when a refresh failed. A refresh
  // counts only when every long-term frame it references is acknowledged.
  std::string metadata(std::uint64_t accessUnit, bool containsIdr, const LtrReport& report, std::string* diagnostic);
};

}  // namespace norvale::capture
