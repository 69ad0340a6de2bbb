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

// The most encoder threads used: beyond four, a 1080p picture's slices get too small to
// gain from more.
constexpr unsigned kMaxEncoderThreads = 4;

// Encoder threads for a picture `height` pixels high, one slice each: `requested` when
// not 0, else `cores` but no more than one per 256 rows of pixels (four at 1080p, two at
// 720p, one below 512); at most kMaxEncoderThreads, at least one.
unsigned encoderThreads(unsigned requested, unsigned cores, unsigned height);

// The cores this process may run on (its CPU affinity); 1 when that cannot be read.
unsigned usableCores();

}  // namespace norvale::capture
