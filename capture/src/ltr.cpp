#include "ltr.h"

#include <chrono>

namespace norvale::capture {

std::uint32_t initialLtrId(std::int64_t unixMillis) {
  if (unixMillis < 0) return 1;
  auto id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixMillis) % 4000000000ull);
  return id == 0 ? 1 : id;
}

std::uint32_t initialLtrIdNow() {
  using namespace std::chrono;
  return initialLtrId(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

unsigned LtrState::applyAcks(const std::vector<std::uint32_t>& ids) {
  unsigned changed = 0;
  for (std::uint32_t id : ids) {
    for (int s = 0; s < 2; ++s) {
      LtrSlot& slot = slots[s];
      if (slot.state != LtrSlotState::Empty && slot.id == id) {
        if (slot.state != LtrSlotState::Acknowledged) changed |= 1u << s;
        slot.state = LtrSlotState::Acknowledged;
      }
    }
  }
  return changed;
}

std::optional<int> LtrState::newestAcknowledged() const {
  if (!enabled) return std::nullopt;
  bool a0 = slots[0].state == LtrSlotState::Acknowledged;
  bool a1 = slots[1].state == LtrSlotState::Acknowledged;
  if (a0 && a1) return slots[1].id >= slots[0].id ? 1 : 0;
  if (a0) return 0;
  if (a1) return 1;
  return std::nullopt;
}

int LtrState::slotToMark() const {
  if (slots[0].state == LtrSlotState::Empty) return 0;
  if (slots[1].state == LtrSlotState::Empty) return 1;
  if (auto newest = newestAcknowledged()) return 1 - *newest;
  return slots[1].id < slots[0].id ? 1 : 0;
}

std::string LtrState::metadata(std::uint64_t accessUnit, bool containsIdr, const LtrReport& report,
                               std::string* diagnostic) {
  std::string text;
  if (!enabled) return text;
  if (containsIdr) {
    slots[0].state = LtrSlotState::Empty;
    slots[1].state = LtrSlotState::Empty;
  }
  const bool isRefresh = refreshPending && accessUnit == refreshPicture;
  // Judged on the slots as they were before this picture's own mark, if any.
  bool referencesAcknowledged = false;
  if (isRefresh && report.info) {
    unsigned acknowledged = 0;
    for (int s = 0; s < 2; ++s)
      if (slots[s].state == LtrSlotState::Acknowledged) acknowledged |= 1u << s;
    const std::uint32_t referenced = *report.info >> 16;
    referencesAcknowledged = referenced != 0 && (referenced & ~acknowledged) == 0;
  }
  if (auto stored = report.storedSlot()) {
    slots[*stored] = LtrSlot{nextId, LtrSlotState::Marked, report.storedFrameNum, report.frameNum, report.idrPicId};
    text = "ltr=" + std::to_string(nextId);
    nextId = nextId == 0xFFFFFFFFu ? 1 : nextId + 1;
  }
  if (isRefresh) {
    refreshPending = false;
    if (containsIdr) {
      // a keyframe repairs everything by itself
    } else if (referencesAcknowledged) {
      if (!text.empty()) text += ' ';
      text += "refresh";
    } else {
      if (diagnostic) {
        std::string info = report.info ? "Some(" + std::to_string(*report.info) + ")" : "None";
        *diagnostic = "[ltr] refresh frame did not reference an LTR (info=" + info + "); falling back to IDR";
      }
      fallbackKeyframe = true;
    }
  }
  return text;
}

}  // namespace norvale::capture
