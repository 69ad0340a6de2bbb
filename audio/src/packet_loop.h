#pragma once

#include <string>

#include "clock.h"
#include "framing.h"
#include "loopback.h"
#include "opus_encoder.h"
#include "stop_signal.h"

namespace norvale::audio {

struct loopOutcome {
  enum class kind { stopped, deviceLost, fatal };
  kind what = kind::stopped;
  std::string error;  // for deviceLost and fatal
};

// Streams one activation: packet k leaves at t0 + k * 20 ms (t0 = the clock's time on
// entry), the device is drained every 2 ms until then, and a packet is never skipped
// when the loop falls behind. Returns on the stop signal, a failed write, a capture
// failure or an encoder failure.
loopOutcome runPacketLoop(loopbackSource& source, frameEncoder& encoder, packetSink& out, clock& clk,
                          const stopSignal& stop);

}  // namespace norvale::audio
