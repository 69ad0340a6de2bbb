// norvale-audio: records what the default render device plays and writes it to standard
// output as length-prefixed 20 ms Opus packets until standard input ends.
#include <csignal>
#include <cstdio>
#include <string>

#include "activation.h"
#include "input_watch.h"

namespace {

constexpr const char* usageText =
    "Usage: norvale-audio\n"
    "       norvale-audio --help | --version\n"
    "\n"
    "Records what the default PulseAudio output plays (the monitor of the default sink) and\n"
    "writes it to standard output as 20 ms Opus packets, 48 kHz stereo at 96 kbit/s, each\n"
    "preceded by its length as two bytes, big-endian. It ends when standard input ends.\n"
    "A lost sound server is asked for again after 300 ms, 600 ms, ... up to 3 s. deskhost\n"
    "starts it as its audio command (--audio-cmd). The sound server is the one the PulseAudio\n"
    "client library finds ($PULSE_SERVER, or the user's own).\n"
    "\n"
    "Options:\n"
    "  --help, -help, -h  print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Diagnostics, each line starting \"norvale-audio: \", go to standard error. Exit status: 0\n"
    "after an orderly end, 1 when the encoder fails.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace norvale::audio;
  // Help and version touch no sound server.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-help" || a == "-h") {
      std::fputs(usageText, stdout);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      std::fputs("norvale-audio " NORVALE_VERSION "\n", stdout);
      return 0;
    }
  }
  // Like the capture program's, other arguments are reported and change nothing.
  for (int i = 1; i < argc; i++) std::fprintf(stderr, "norvale-audio: unknown argument %s\n", argv[i]);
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
