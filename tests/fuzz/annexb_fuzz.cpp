// The capture child's stream as the host reads it: the Annex-B splitter fed in chunks of
// input-chosen sizes, the NAL walker and IDR test, the LTR metadata reader and the RTP
// payloader over every access unit that comes out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "media/annexb.h"
#include "media/h264_payloader.h"
#include "media/ltr.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t pos = 0;
  h264Payloader payloader(1188);
  (void)streamAnnexBAccessUnits(
      [&](uint8_t* b, size_t n, std::string&) -> long {
        size_t k = std::min({n, chunk, in.size() - pos});
        memcpy(b, in.data() + pos, k);
        pos += k;
        return static_cast<long>(k);
      },
      [&](const bytes& au) -> std::string {
        annexBHasIDR(au);
        std::vector<uint8_t> rest;
        ltrMeta m = takeLTRMeta(au, rest);
        ltrMessage(m, 1234);
        for (auto& p : payloader.payload(rest))
          if (p.size() > 1188) __builtin_trap();
        return "";
      });
  for (std::span<const uint8_t> buf = in; !buf.empty();) {
    nalSplit s = nextAnnexBNAL(buf);
    if (s.restAt > buf.size()) __builtin_trap();
    if (!s.ok || s.restAt == 0) break;
    buf = buf.subspan(s.restAt);
  }
  ltrMeta m;
  parseLTRSEI(in, m);
  return 0;
}
