// H.264 encoding with OpenH264.
#pragma once

#include <memory>

#include "options.h"
#include "pipeline.h"
#include "rate.h"

namespace norvale::capture {

// Sets the encoder up for the output size; prints the encoder, rate and LTR
// lines. Throws std::runtime_error when the encoder cannot be created.
std::unique_ptr<VideoEncoder> makeOpenH264Encoder(const CaptureOptions& options, Size output);

}  // namespace norvale::capture
