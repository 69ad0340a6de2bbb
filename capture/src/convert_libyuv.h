// Scaling and BGRA → I420 conversion with libyuv into a ring of pictures.
#pragma once

#include <memory>

#include "pipeline.h"
#include "rate.h"

namespace norvale::capture {

std::unique_ptr<FrameConverter> makeLibyuvConverter(Size source, Size output);

}  // namespace norvale::capture
