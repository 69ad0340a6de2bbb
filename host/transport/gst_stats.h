// webrtcbin's statistics as the ICE path log reads them.
#pragma once
#include <chrono>
#include <functional>

#include "transport/gst_ptr.h"

#include "transport/ice_path_log.h"

namespace norvale {

// The entries of one "get-stats" reply: candidate pairs, local and remote candidates,
// transports and remote inbound RTP, each with its string and number fields; other entry
// types are left out. The reply's candidate pairs carry no round-trip time: they get the
// largest of the RTCP reports'.
iceStatsReport statsFromGst(const GstStructure* reply);

// Asks webrtcbin for its statistics and waits for them at most `limit`; false when none
// came. A reply after the limit is dropped.
bool requestStats(GstElement* webrtc, std::chrono::milliseconds limit, iceStatsReport& out);

// Asks webrtcbin for its statistics without waiting: onReply gets them on the engine's own
// task when they come, and is never called when none come.
void requestStatsAsync(GstElement* webrtc, std::function<void(iceStatsReport)> onReply);

}  // namespace norvale
