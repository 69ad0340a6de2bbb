// Start-up of a capture run on Windows, up to the point where the capture source and the
// hardware encoder exist: the checks that tell, with the system's own error, why a machine
// cannot capture (no desktop duplication, no Windows.Graphics.Capture, no hardware H.264
// encoder transform).
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "display_list.h"
#include "options.h"

namespace norvale::capture {

// "<what> failed: <the system's description> (0x8XXXXXXX)".
std::string hresultText(const std::string& what, long hr);

// Per-monitor DPI awareness (failure ignored), the Windows Runtime for the multithreaded
// apartment and Media Foundation; throws std::runtime_error when either of the last two fails.
void initPlatform();
void shutdownPlatform();

// Opens desktop duplication of the chosen display on its adapter (the backend "dda" and
// "auto"); throws with the failing call and its HRESULT. Returns the size of the output.
struct SourceInfo {
  int width = 0, height = 0;
  std::string via;
};
SourceInfo probeDuplication(const DisplayInfo& display);

// The number of hardware H.264 encoder transforms for NV12 input; throws when enumeration fails.
unsigned hardwareH264Encoders();

}  // namespace norvale::capture
