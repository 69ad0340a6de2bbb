// What a peer connection reports as its state. The WebRTC stack's own states count until
// the first connect; after it only its terminal ones ("failed", "closed") do, and the
// device's traffic decides "disconnected" and "connected" again: the stack keeps a
// vanished device connected for a long time, and may report it "connecting" again when its
// ICE checks change, which must not hide the disconnection.
#pragma once
#include <chrono>
#include <string>

namespace norvale {

class connectionLiveness {
 public:
  using clock = std::chrono::steady_clock;
  connectionLiveness(std::chrono::milliseconds disconnectAfter, std::chrono::milliseconds failAfter)
      : disconnectAfter_(disconnectAfter), failAfter_(failAfter) {}

  // A state the stack reported at `now`; the state to report, or "".
  std::string stackState(const std::string& s);
  // The periodic check with the time of the device's last traffic; the state to report,
  // or "".
  std::string tick(clock::time_point now, clock::time_point lastTraffic);

  bool everConnected() const { return everConnected_; }

 private:
  std::string report(const std::string& s);

  std::chrono::milliseconds disconnectAfter_, failAfter_;
  std::string last_ = "new";
  bool everConnected_ = false;
  bool terminal_ = false;
};

}  // namespace norvale
