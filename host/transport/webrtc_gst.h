// Peer connections on GStreamer's webrtcbin with libnice.
#pragma once
#include <memory>
#include <string>

#include "transport/webrtc.h"

namespace norvale {

// Initialises GStreamer and the ICE agent defaults once; false with the reason when the
// WebRTC elements are missing.
bool gstWebRTCInit(std::string& err);

// Creates one peer connection per device.
std::shared_ptr<peerConnection> newGstPeerConnection(const pcConfig& cfg, std::string& err);

// Waits (bounded) until every closed connection has been torn down.
void gstWebRTCDrain(std::chrono::milliseconds limit);

// Offer pre-processing: the m-sections of the offer's BUNDLE group that carry ICE
// credentials of their own (JSEP's "balanced" policy) get those of the group's tagged
// section, whose transport the answer uses for the whole group, and lose their own
// candidates. Other offers are returned unchanged.
std::string bundleOfferSDP(const std::string& sdp);

// Answer post-processing: drops IPv6 and TCP candidates, adds goog-remb feedback to
// every video codec that lacks it, and a media-level msid from the source attributes.
std::string fixAnswerSDP(const std::string& sdp);

}  // namespace norvale
