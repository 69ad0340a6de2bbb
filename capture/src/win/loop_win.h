// The encoding loop of the Windows capture: driven by the encoder's events. A request for
// input becomes picture ticks, paced to the frame rate, until one picture is submitted (idle
// skip lets unchanged ones pass); an available output becomes an access unit on standard
// output. The host's commands are taken at each tick; the statistics line comes from the
// portable core.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "annexb.h"
#include "control.h"
#include "encode_loop.h"
#include "ltr.h"
#include "options.h"
#include "pacing.h"
#include "stats.h"
#include "win/codec_control_win.h"
#include "win/pipeline_win.h"

namespace norvale::capture {

class EventLoop {
 public:
  EventLoop(TextureSource& source, TextureConverter& converter, AsyncEncoder& encoder, ControlState& control,
            AnnexBWriter& writer, LoopClock& clock, const CaptureOptions& options, LogFn log);

  // Runs until a stop request or a failed event queue (0) or a size change (3); other errors
  // are thrown (the caller ends the run as fatal).
  int run();

 private:
  // Picture ticks until one picture is submitted, a stop is requested or the size changed.
  void tickUntilSubmitted();
  void handleOutput();
  void checkStats();
  int shutdown(int code);

  TextureSource& source_;
  TextureConverter& converter_;
  AsyncEncoder& encoder_;
  ControlState& control_;
  AnnexBWriter& writer_;
  LoopClock& clock_;
  const CaptureOptions options_;
  LogFn log_;

  LoopBook b_;
};

}  // namespace norvale::capture
