// Length-prefixed Opus frames as the audio child writes them: two bytes big-endian, then
// that many bytes (1 to 2048).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace norvale {

class childProcess;

struct audioReadEnd {
  bool cleanEnd = false;  // end of stream at a frame border, or stopped
  std::string err;        // otherwise the reason
};

// Reads frames until the stream ends, a frame is invalid, onPacket returns an error, or
// stopped() says so.
audioReadEnd readAudioFrames(const std::function<long(uint8_t*, size_t, std::string&)>& read,
                             const std::function<std::string(const uint8_t*, size_t)>& onPacket,
                             const std::function<bool()>& stopped);

struct audioRunHooks {
  // "norvale-webrtc-host: " (direct backend) or "norvale-worker: ".
  std::string logPrefix;
  // One Opus packet; an error ends the run with it.
  std::function<std::string(const uint8_t*, size_t)> onPacket;
  // The owner closed.
  std::function<bool()> closed;
  // Records the running child with the owner, so that its close can kill it.
  std::function<void(std::shared_ptr<childProcess>)> record;
  // How long a child whose run ended gets to exit after its standard input closes.
  std::chrono::milliseconds exitGrace{2000};
};

// One run of the audio child from its start to the end of its output: "" for a clean end
// (or the owner closing), otherwise why it ended. The child never outlives the run.
std::string runAudio(const std::string& audioCmd, const audioRunHooks& h);

}  // namespace norvale
