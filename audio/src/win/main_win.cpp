// norvale-audio.exe: records what the default render device plays (WASAPI loopback) and
// writes it to standard output as length-prefixed 20 ms Opus packets until standard input
// ends.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "activation.h"
#include "input_watch.h"

namespace {

constexpr const char* usageText =
    "Usage: norvale-audio\n"
    "       norvale-audio --help | --version\n"
    "\n"
    "Records what the default audio render device plays (WASAPI loopback) and writes it to\n"
    "standard output as 20 ms Opus packets, 48 kHz stereo at 96 kbit/s, each preceded by its\n"
    "length as two bytes, big-endian. It ends when standard input ends. A lost device is\n"
    "activated again after 300 ms, 600 ms, ... up to 3 s. deskhost starts it as its audio\n"
    "command.\n"
    "\n"
    "Diagnostics, each line starting \"norvale-audio: \", go to standard error. Exit status: 0\n"
    "after an orderly end, 1 when the encoder fails.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace norvale::audio;
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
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
  for (int i = 1; i < argc; i++) std::fprintf(stderr, "norvale-audio: unknown argument %s\n", argv[i]);

  stopSignal stop;
  inputWatcher watcher(0, stop);
  steadyClock clk;
  fdSink out(1);
  const int code = runActivationLoop({openDefaultLoopback, makeOpusEncoder, out, clk, stop, logToStderr});
  watcher.close();
  return code;
}
