#include "activation.h"

#include "backoff.h"
#include "packet_loop.h"

namespace norvale::audio {

namespace {

// Result of one activation: either the program ends with an exit code, or the device was
// lost with an error text.
struct activationResult {
  bool ended = false;
  int exitCode = 0;
  std::string lostError;
};

activationResult activate(const audioProgram& p) {
  openResult opened = p.open(p.stop);
  if (!opened.source) return {false, 0, opened.error};
  loopbackSource& source = *opened.source;
  const mixFormat fmt = source.format();
  if (fmt.kind == sampleKind::unsupported) return {false, 0, "unsupported mix format"};
  p.log(mixFormatLine(fmt));
  if (std::string err = source.start(); !err.empty()) return {false, 0, err};

  std::string fatal;
  std::unique_ptr<frameEncoder> encoder = p.makeEncoder(fatal);
  if (!encoder) {
    source.stop();
    p.log(fatalLine(fatal));
    return {true, 1, {}};
  }
  p.log(streamingStartedLine());

  loopOutcome outcome = runPacketLoop(source, *encoder, p.out, p.clk, p.stop);
  source.stop();
  switch (outcome.what) {
    case loopOutcome::kind::stopped:
      p.log(stoppedLine());
      return {true, 0, {}};
    case loopOutcome::kind::fatal:
      p.log(fatalLine(outcome.error));
      return {true, 1, {}};
    case loopOutcome::kind::deviceLost:
      break;
  }
  return {false, 0, outcome.error};
}

}  // namespace

int runActivationLoop(const audioProgram& p) {
  backoff delays;
  while (!p.stop.raised()) {
    const clock::time_point started = p.clk.now();
    activationResult r = activate(p);
    if (r.ended) return r.exitCode;
    // An activation cut short by the stop signal is not a device loss.
    if (p.stop.raised()) break;
    const auto delay = delays.next(p.clk.now() - started);
    p.log(deviceLostLine(r.lostError, delay.count(), delays.attempt()));
    p.clk.sleepFor(delay, p.stop);
  }
  return 0;
}

}  // namespace norvale::audio
