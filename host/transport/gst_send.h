// What the host sends on one webrtcbin connection: the caps of a shared track's send pad
// and the appsrc that takes the track's packets for this connection.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "transport/gst_ptr.h"
#include "transport/rtp_ext.h"
#include "transport/track.h"

namespace norvale {

// The header extensions a device negotiated for one track's send pad; ids 0 are left out.
struct sendExtensions {
  int transportCC = 0;
  int playoutDelay = 0;
};

// RTP caps for a track of kind "video" (H.264, packetization mode 1, the profile) or
// "audio" (Opus, stereo, in-band FEC) with the payload type the device chose, the
// track's SSRC, the feedback the host answers to and the extensions.
gstCapsPtr sendCaps(const std::string& kind, int payloadType, const std::string& profile, uint32_t ssrc,
                    sendExtensions ext);

// A track's input on one connection: every packet is copied with the connection's payload
// type and the extension elements of ext, and pushed into the appsrc src. A queue of 512
// packets that is full drops packets for this device alone (counted, logged at most every
// 10 s with tag and what).
std::shared_ptr<rtpSink> newAppsrcSink(GstElement* src, std::string what, std::string tag, rtpExtIds ext);

}  // namespace norvale
