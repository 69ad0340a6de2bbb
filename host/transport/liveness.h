// What a peer connection reports as its state. The WebRTC stack's own states count until
// the first connect; after it only its terminal ones (failed, closed) do, and the
// device's traffic decides disconnected and connected again: the stack keeps a
// vanished device connected for a long time, and may report it "connecting" again when its
// ICE checks change, which must not hide the disconnection.
#pragma once
#include <chrono>
#include <optional>

#include "transport/webrtc.h"

namespace norvale {

class connectionLiveness {
 public:
  using clock = std::chrono::steady_clock;
  connectionLiveness(std::chrono::milliseconds disconnectAfter, std::chrono::milliseconds failAfter)
      : disconnectAfter_(disconnectAfter), failAfter_(failAfter) {}

  // A state the stack reported; the state to report, if any.
  std::optional<pcState> stackState(pcState s);
  // The periodic check with the time of the device's last traffic; the state to report,
  // if any.
  std::optional<pcState> tick(clock::time_point now, clock::time_point lastTraffic);

  bool everConnected() const { return everConnected_; }

 private:
  std::optional<pcState> report(pcState s);

  std::chrono::milliseconds disconnectAfter_, failAfter_;
  pcState last_ = pcState::new_;
  bool everConnected_ = false;
  bool terminal_ = false;
};

}  // namespace norvale
