// A device's transport-cc feedback as the host reads it: the FCI parser, and every
// parsed report fed to a send-side estimator that has sent the numbers it covers; the
// same bytes also as an RTP packet for the transport-wide number's extension.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/cc_gcc.h"
#include "transport/rtp_ext.h"
#include "transport/twcc.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  twccFeedback fb;
  if (parseTWCCFeedback(in, fb)) {
    if (fb.packets.empty() || fb.packets.front().seq != fb.baseSeq) __builtin_trap();
    gccEstimator est(gccConfig{});
    int64_t now = 1'000'000;
    for (size_t i = 0; i < fb.packets.size(); i += 3) est.onPacketSent(fb.packets[i].seq, 1200, now += 700);
    est.onFeedback(fb, now + 50'000);
    est.onFeedback(fb, now + 100'000);
    int64_t t = est.targetBitrate();
    if (t < 1'000'000 || t > 60'000'000) __builtin_trap();
    est.stats();
  }
  uint16_t seq;
  for (uint8_t id = 1; id <= 14; id += 13) {
    readTransportSeq(in, id, seq);
    std::vector<uint8_t> out(extendedSize(in, {.transportSeq = id}));
    writeWithExtensions(in, {.transportSeq = id}, out.data());
    if (out.size() != size && !readTransportSeq(out, id, seq)) __builtin_trap();
  }
  return 0;
}
