// norvale-audio: records what the default render device plays and writes it to standard
// output as length-prefixed 20 ms Opus packets until standard input ends.
#include <csignal>

#include "activation.h"
#include "input_watch.h"

int main() {
  using namespace norvale::audio;
  // A reader that went away shows up as a failed write, which ends the program in order.
  std::signal(SIGPIPE, SIG_IGN);

  stopSignal stop;
  inputWatcher watcher(0, stop);
  steadyClock clk;
  fdSink out(1);
  const int code = runActivationLoop({openDefaultLoopback, makeOpusEncoder, out, clk, stop, logToStderr});
  watcher.close();
  return code;
}
