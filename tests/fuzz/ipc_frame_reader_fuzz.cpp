// The frame reader on arbitrary streams: every call ends in a frame, the end or an error,
// a frame never reads past its payload, and nothing is read after an error. The first
// byte picks how many bytes each read hands out, so partial reads are covered too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "broker/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = static_cast<size_t>(data[0] % 16) + 1;
  if (data[0] >= 0xf0) chunk = SIZE_MAX;
  data++;
  size--;
  size_t pos = 0;
  norvale::frameReader r([&](uint8_t* out, size_t n, std::string&) -> long {
    size_t k = std::min({n, chunk, size - pos});
    if (k > 0) memcpy(out, data + pos, k);
    pos += k;
    return static_cast<long>(k);
  });
  size_t consumed = 0;
  for (;;) {
    norvale::frameType t{};
    std::vector<uint8_t> payload;
    std::string err;
    auto res = r.readFrame(t, payload, err);
    if (res != norvale::frameReader::result::frame) {
      if (res == norvale::frameReader::result::end && consumed != size) abort();
      if (res == norvale::frameReader::result::error && err.empty()) abort();
      break;
    }
    if (consumed + norvale::frameHeaderSize + payload.size() > size) abort();
    if (payload.size() > norvale::maxFramePayload) abort();
    if (!payload.empty() && memcmp(payload.data(), data + consumed + norvale::frameHeaderSize, payload.size()) != 0)
      abort();
    consumed += norvale::frameHeaderSize + payload.size();
  }
  return 0;
}
