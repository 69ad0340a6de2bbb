// The admitted devices: identity, join order, quality preset, bitrate request, held
// input, and which one is in control. Guarded by the peer group's lock.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/input_event.h"
#include "media/media.h"

namespace norvale {

struct rosterPeer {
  uint64_t id = 0;
  std::string key;
  std::string name;
  uint64_t joinSeq = 0;
  qualityRequest quality;
  int64_t bitrate = 0;
  int64_t estimate = 0;  // the host's bandwidth estimate of this device's path, 0: none
  // The device has sent a bitrate request of its own (cc "off"): the host's estimate of its
  // path no longer drives the group, its request is its own.
  bool adapting = false;
  std::set<int64_t> heldKeys;      // key usages 0..maxKeyUsage
  std::set<std::string> heldBtns;  // "left", "right", "middle"

  // Notes a key or button press or release of this device; other codes and names are not
  // kept, so the sets stay small whatever a device sends.
  void noteInput(const inputEvent& ev);

  // Events that lift every held key and button; empties both sets.
  std::vector<inputEvent> releaseHeld();
};

struct controlChange {
  std::vector<inputEvent> release;
  std::optional<qualityRequest> quality;
};

inline constexpr const char* errTooManyClients = "too many clients";

class roster {
 public:
  explicit roster(int max) : max_(max) {}

  struct addResult {
    std::optional<rosterPeer> replaced;
    std::optional<controlChange> change;
    std::string err;
  };
  addResult add(uint64_t id, const std::string& key, const std::string& name);
  // (change, was a member)
  std::pair<std::optional<controlChange>, bool> remove(uint64_t id);
  std::optional<controlChange> setController(uint64_t id);
  std::string roleMessage(uint64_t id) const;

  bool isController(uint64_t id) const { return id != 0 && id == controller_; }
  size_t count() const { return peers_.size(); }
  uint64_t controller() const { return controller_; }
  int max() const { return max_; }
  rosterPeer* find(uint64_t id);
  std::map<uint64_t, rosterPeer>& peers() { return peers_; }

 private:
  int max_;
  std::map<uint64_t, rosterPeer> peers_;
  uint64_t controller_ = 0;
  uint64_t seq_ = 0;
};

// The JSON text of a release event: exactly b, code, down and t, sorted.
std::string releaseText(const inputEvent& ev);

}  // namespace norvale
