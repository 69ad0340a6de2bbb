// Command line of norvale-capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::capture {

struct CaptureOptions {
  std::string backend = "auto";
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 16000000;
  std::string rateControl = "vbr";
  std::uint32_t maxWidth = 1920;
  std::uint32_t display = 0;
  std::uint32_t peakMax = 0;
  std::uint32_t vbvMs = 1000;
  bool cursor = false;
  bool idleSkip = true;
  bool ltr = true;
  // The encoder may drop a picture to hold its mean bitrate (host-side congestion control).
  bool frameSkip = false;
  std::uint32_t threads = 0;  // encoder threads; 0: one per core this process may use
};

// An optional "+" and one or more decimal digits within 0..4294967295.
std::optional<std::uint32_t> parseU32(std::string_view text);
// Exactly "0" or "false" is false, anything else true.
bool parseFlag(std::string_view text);
// "16M", "2.5m", "8000k" or a plain unsigned 32-bit number, in bits per second.
std::optional<std::uint32_t> parseBitrate(std::string_view text);
// ASCII white space at both ends removed.
std::string_view trimSpace(std::string_view text);

struct ParsedArguments {
  bool listDisplays = false;
  CaptureOptions options;
  std::vector<std::string> unknown;  // arguments reported as unknown, in order
};

// args excludes the program name.
ParsedArguments parseArguments(const std::vector<std::string>& args);

}  // namespace norvale::capture
