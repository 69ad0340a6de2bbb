// Fuzz target: the H.264 header reader over arbitrary access units. Every
// input is read twice by one analyser, so parameter sets from the first pass
// meet the slices of the second.
#include <cstddef>
#include <cstdint>
#include <span>

#include "h264_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  norvale::capture::H264Analyzer analyzer;
  for (int pass = 0; pass < 2; ++pass) {
    if (auto usage = analyzer.analyze(bytes)) (void)usage->info();
  }
  if (size > 0) {
    (void)norvale::capture::parseSps(bytes);
    (void)norvale::capture::parsePps(bytes);
  }
  return 0;
}
