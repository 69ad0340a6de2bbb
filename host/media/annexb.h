// Cutting an H.264 Annex-B byte stream into access units.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace norvale {

using bytes = std::vector<uint8_t>;

// Reads up to n bytes; returns the count, 0 at end of stream, or -1 with err set.
using readFn = std::function<long(uint8_t* buf, size_t n, std::string& err)>;

// Reads the stream to its end and calls onAU once per access unit, in order (delimiters
// are not passed on; every NAL unit comes behind 00 00 00 01). Returns the first error of
// onAU, the stream's read error, or "" at end of stream.
[[nodiscard]] std::string streamAnnexBAccessUnits(const readFn& read,
                                                  const std::function<std::string(const bytes&)>& onAU);

// The first complete NAL unit of buf (without its start code) and where the rest begins.
struct nalSplit {
  std::span<const uint8_t> nal;
  size_t restAt = 0;  // offset into buf where the rest begins
  bool ok = false;
};
nalSplit nextAnnexBNAL(std::span<const uint8_t> buf);

// True when any NAL unit in b is an IDR slice.
bool annexBHasIDR(std::span<const uint8_t> b);

// The NAL units of an access unit whose units stand behind 3- or 4-byte start codes.
std::vector<std::span<const uint8_t>> splitNALs(std::span<const uint8_t> au);

}  // namespace norvale
