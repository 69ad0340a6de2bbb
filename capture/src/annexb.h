// Annex-B output: NAL unit splitting, the parameter-set cache, the LTR
// metadata SEI and the access-unit framing written to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace norvale::capture {

struct NalUnit {
  std::size_t startCode;  // offset of the start code
  std::size_t payload;    // offset of the NAL header byte
  std::size_t end;        // offset one past the NAL unit (the next start code or the end)
};

// Calls fn(NalUnit, header byte) for each NAL unit found at 00 00 01 / 00 00 00 01 start codes.
void forEachNal(std::span<const std::uint8_t> au, const std::function<void(const NalUnit&)>& fn);
bool containsIdr(std::span<const std::uint8_t> au);

// The SEI NAL unit (with its start code) carrying the LTR metadata text (at most 22 bytes).
void appendLtrSei(std::vector<std::uint8_t>& out, std::string_view text);

// Where finished access units go; returns false with errno set on failure.
using ByteSink = std::function<bool(std::span<const std::uint8_t>)>;

class AnnexBWriter {
 public:
  explicit AnnexBWriter(ByteSink sink);
  // Writes one access unit of the encoder: metadata SEI (when text is not empty),
  // cached SPS/PPS before an IDR that lacks them, the unit without a leading
  // delimiter, and the closing delimiter. Throws std::runtime_error on a write failure.
  void write(std::span<const std::uint8_t> au, std::string_view metadata);

 private:
  ByteSink sink_;
  std::vector<std::uint8_t> sps_, pps_, buffer_;
};

}  // namespace norvale::capture
