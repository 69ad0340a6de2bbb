// What the peer sessions need of a WebRTC stack: one peer connection per device that
// answers an offer with every gathered candidate, sends the shared tracks, and reports
// its state, the data channels the device opens and picture-loss requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/options.h"
#include "transport/cc_gcc.h"

namespace norvale {

class rtpTrack;

class dataChannel {
 public:
  virtual ~dataChannel() = default;
  virtual const std::string& label() const = 0;
  // Sends one text message; false when the channel is closed or the send failed.
  virtual bool send(const std::string& text) = 0;
};

// A peer connection's state, as the W3C names it.
enum class pcState { new_, connecting, connected, disconnected, failed, closed };

// The state's name in log lines: "new", "connecting", "connected", "disconnected",
// "failed" or "closed".
constexpr const char* pcStateText(pcState s) {
  switch (s) {
    case pcState::new_:
      return "new";
    case pcState::connecting:
      return "connecting";
    case pcState::connected:
      return "connected";
    case pcState::disconnected:
      return "disconnected";
    case pcState::failed:
      return "failed";
    case pcState::closed:
      return "closed";
  }
  return "unknown";
}

struct pcCallbacks {
  std::function<void(pcState)> onState;
  // A data channel the device opened; onOpen follows once it is usable.
  std::function<void(std::shared_ptr<dataChannel>)> onDataChannel;
  std::function<void(std::shared_ptr<dataChannel>)> onOpen;
  std::function<void(std::shared_ptr<dataChannel>, const std::string&)> onMessage;
  // An RTCP picture-loss indication for the video track.
  std::function<void()> onPictureLoss;
};

struct pcConfig {
  int64_t ceiling = 0;
  // Where the connection's bandwidth estimator is delivered, once (none: no estimator).
  std::shared_ptr<estimatorSlot> estimators;
  std::string logTag;  // tag + " [" + label + "]"
  uint64_t id = 0;     // the peer id, unique in the process
  // Called before each step of negotiate with the step's name ("tracks", "start",
  // "set-remote-description", "create-answer", "set-local-description", "gathering",
  // "answer"); tests use it to close the connection at that point.
  std::function<void(const std::string&)> stepHook;
};

class peerConnection {
 public:
  virtual ~peerConnection() = default;
  virtual void addTrack(std::shared_ptr<rtpTrack> track) = 0;
  virtual void setCallbacks(pcCallbacks cb) = 0;
  // Applies the offer, answers it and waits for ICE gathering (at most `timeout`).
  // Returns "" and the answer, or the error text.
  [[nodiscard]] virtual std::string negotiate(const std::string& offer, std::chrono::milliseconds timeout,
                                              std::string& answer) = 0;
  // Idempotent; never blocks on the stack's own tasks, callable from any of them.
  virtual void close() = 0;
};

using pcFactory = std::function<std::shared_ptr<peerConnection>(const pcConfig&, std::string& err)>;

}  // namespace norvale
