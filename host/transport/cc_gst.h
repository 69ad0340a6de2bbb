// The bandwidth estimator's ties to a webrtcbin connection: what left the RTP session
// with which transport-wide number, and the device's transport-cc feedback.
#pragma once
#include <gst/gst.h>

#include <cstdint>
#include <memory>

#include "transport/cc_gcc.h"

namespace norvale {

// Records every RTP packet leaving session 0 of rtpbin (the bundled transport) with the
// transport-wide number the session wrote into extension `extId`.
void watchSentPackets(GstElement* rtpbin, std::shared_ptr<gccEstimator> est, uint8_t extId);

// Feeds one RTCP feedback message (the session's on-feedback-rtcp arguments) to the
// estimator when it is transport-cc feedback.
void feedTWCC(gccEstimator& est, unsigned type, unsigned fbtype, GstBuffer* fci);

int64_t ccClockUs();

}  // namespace norvale
