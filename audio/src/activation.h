#pragma once

#include "clock.h"
#include "framing.h"
#include "loopback.h"
#include "messages.h"
#include "opus_encoder.h"
#include "stop_signal.h"

namespace norvale::audio {

struct audioProgram {
  loopbackOpener open;
  encoderFactory makeEncoder;
  packetSink& out;
  clock& clk;
  const stopSignal& stop;
  logFn log;
};

// Activates the default render device and streams it until the stop signal, re-activating
// it with a growing delay whenever it is lost. Returns the exit code: 0 after an orderly
// stop, 1 after an encoder failure.
int runActivationLoop(const audioProgram& p);

}  // namespace norvale::audio
