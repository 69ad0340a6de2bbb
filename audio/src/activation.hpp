#pragma once

#include "clock.hpp"
#include "framing.hpp"
#include "loopback.hpp"
#include "messages.hpp"
#include "opus_encoder.hpp"
#include "stop_signal.hpp"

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
