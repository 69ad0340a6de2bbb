// Peer connections on GStreamer's webrtcbin with libnice.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "transport/webrtc.h"

namespace norvale {

// Initialises GStreamer and the ICE agent defaults once; false with the reason when the
// WebRTC elements are missing.
[[nodiscard]] bool gstWebRTCInit(std::string& err);

// Creates one peer connection per device.
[[nodiscard]] std::shared_ptr<peerConnection> newGstPeerConnection(const pcConfig& cfg, std::string& err);

// Waits (bounded) until every closed connection has been torn down.
void gstWebRTCDrain(std::chrono::milliseconds limit);

}  // namespace norvale
