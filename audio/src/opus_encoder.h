#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

struct OpusEncoder;

namespace norvale::audio {

// Encodes one 20 ms frame of 48 kHz interleaved stereo.
class frameEncoder {
 public:
  virtual ~frameEncoder() = default;
  // Returns the packet length in bytes, or a negative libopus error code.
  virtual int encode(std::span<const float> frame, std::span<std::uint8_t> packet) = 0;
};

// Makes a fresh encoder for an activation; on failure returns null and sets error to the
// text of the fatal line.
using encoderFactory = std::function<std::unique_ptr<frameEncoder>(std::string& error)>;

// libopus at 48 kHz stereo for general audio at 96 kbit/s.
std::unique_ptr<frameEncoder> makeOpusEncoder(std::string& error);

// libopus's text for an error code, or "error code N" when libopus has none.
std::string opusErrorText(int code);

}  // namespace norvale::audio
