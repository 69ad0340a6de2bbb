#include "packet_loop.h"

#include <array>
#include <cstdint>
#include <vector>

#include "constants.h"
#include "convert.h"
#include "resampler.h"
#include "sample_queue.h"

namespace norvale::audio {

loopOutcome runPacketLoop(loopbackSource& source, frameEncoder& encoder, packetSink& out, clock& clk,
                          const stopSignal& stop) {
  const mixFormat fmt = source.format();
  resampler resample(fmt.rate);
  sampleQueue queue;
  std::vector<float> stereo;
  std::vector<float> resampled;
  // Whether the device was drained since the last packet, and whether it delivered audio.
  bool drained = false;
  bool delivered = false;
  const auto handle = [&](const captureBuffer& buf) {
    if (buf.frames == 0 || (buf.data == nullptr && !buf.silent)) return;
    delivered = true;
    stereo.clear();
    resampled.clear();
    convertToStereo(fmt, buf, stereo);
    resample.process(stereo, resampled);
    queue.append(resampled);
  };

  std::array<float, frameValues> frame{};
  std::array<std::uint8_t, packetBufferBytes> packet{};
  const clock::time_point t0 = clk.now();
  for (std::int64_t k = 0;; ++k) {
    const clock::time_point due = t0 + packetInterval * k;
    while (clk.now() < due) {
      if (stop.raised()) return {loopOutcome::kind::stopped, {}};
      if (std::string err = source.drain(handle); !err.empty()) return {loopOutcome::kind::deviceLost, err};
      drained = true;
      if (clk.now() < due) clk.sleepFor(pollInterval, stop);
    }
    // Packets that are overdue are encoded without draining in between; the device then
    // still counts as delivering.
    queue.takeFrame(frame, delivered || !drained);
    drained = delivered = false;
    const int n = encoder.encode(frame, packet);
    if (n < 0) return {loopOutcome::kind::fatal, "opus encode: " + opusErrorText(n)};
    if (!writePacket(out, std::span<const std::uint8_t>(packet.data(), std::size_t(n))))
      return {loopOutcome::kind::stopped, {}};
  }
}

}  // namespace norvale::audio
