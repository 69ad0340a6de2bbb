// norvale-capture: captures one display, encodes it as H.264 and writes an
// Annex-B stream to standard output; the host steers it on standard input.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "annexb.h"
#include "command_reader.h"
#include "control.h"
#include "convert_libyuv.h"
#include "encode_loop.h"
#include "encoder_openh264.h"
#include "log.h"
#include "options.h"
#include "pacing.h"
#include "source_x11.h"

using namespace norvale::capture;

namespace {

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int listDisplays() {
  std::string json = displayListJson(x11DisplayList());
  writeAll(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  return 0;
}

int capture(const CaptureOptions& options) {
  ControlState control;
  CommandReader reader(STDIN_FILENO, control);
  reader.start();
  try {
    if (options.backend == "dda" || options.backend == "wgc")
      throw std::runtime_error("capture backend " + options.backend + " is not available on this system");
    auto source = openX11Source(options);
    BgraFrame first = source->frame();
    logLine("[capture-state] live");
    logLine("source " + std::to_string(first.width) + "x" + std::to_string(first.height) + " via X11");
    Size sourceSize{static_cast<std::uint32_t>(first.width), static_cast<std::uint32_t>(first.height)};
    Size out = outputSize(sourceSize.width, sourceSize.height, options.maxWidth);
    logLine("encode " + std::to_string(out.width) + "x" + std::to_string(out.height) + " @ " +
            std::to_string(options.fps) + " fps, " + std::to_string(options.bitrate) + " bps");
    auto converter = makeLibyuvConverter(sourceSize, out);
    auto encoder = makeOpenH264Encoder(options, out);
    AnnexBWriter writer([](std::span<const std::uint8_t> b) { return writeAll(STDOUT_FILENO, b); });
    SteadyLoopClock clock;
    EncodeLoop loop(*source, *converter, *encoder, control, writer, clock, options);
    auto stages = StageLog::fromEnvironment();
    loop.stages = stages.get();
    logLine("streaming started");
    int code = loop.run();
    reader.stop();
    return code;
  } catch (const std::exception& e) {
    logLine(std::string("fatal: ") + e.what());
    reader.stop();
    return 1;
  }
}

constexpr const char* usageText =
    "Usage: norvale-capture [OPTION VALUE]...\n"
    "       norvale-capture --list-displays | --help | --version\n"
    "\n"
    "Captures one monitor of the X display named by $DISPLAY, encodes it as H.264 (OpenH264)\n"
    "and writes an Annex-B stream to standard output, one access unit per picture, each ended\n"
    "by an access unit delimiter. deskhost starts it as its capture command.\n"
    "\n"
    "Options (each takes the next argument as its value):\n"
    "  --backend TEXT     capture backend; X11 here (\"dda\" and \"wgc\" are Windows only) (default \"auto\")\n"
    "  --fps N            frame rate, 1 to 240 (default 30)\n"
    "  --bitrate RATE     mean bitrate in bits per second, \"16M\", \"8000k\" or a number (default 16M)\n"
    "  --rc TEXT          rate control: \"vbr\", anything else is constant bitrate (default \"vbr\")\n"
    "  --max-width N      widest encoded picture in pixels, 0 = no limit (default 1920)\n"
    "  --display N        index into the display list, 0 = the primary monitor (default 0)\n"
    "  --peak-max RATE    upper bound of the peak bitrate, 0 = none (default 0)\n"
    "  --vbv-ms N         rate-control buffer in milliseconds of the mean bitrate (default 1000)\n"
    "  --cursor BOOL      draw the pointer into the picture; \"0\" or \"false\" is off (default false)\n"
    "  --idle-skip BOOL   do not encode unchanged pictures (default true)\n"
    "  --frame-skip BOOL  let the encoder drop pictures to hold the mean bitrate (default false)\n"
    "  --threads N        encoder threads, one slice each, 1 to 4; 0 = one for each core and\n"
    "                     each 256 rows of the picture (default 0)\n"
    "  --ltr BOOL         use long-term reference frames (default true)\n"
    "  --list-displays    print the monitors as JSON and exit\n"
    "  --help, -help, -h  print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Commands on standard input, one a line: \"idr\" (next picture is a keyframe), \"ltr-refresh\",\n"
    "\"ltr-ack ID\", \"bitrate RATE\". The program ends when standard input ends. Diagnostics,\n"
    "each line starting \"norvale-capture: \", go to standard error. Exit status: 0 after an\n"
    "orderly end, 1 on a fatal error, 3 when the captured display changed its size.\n";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, not a signal
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help and version touch no display.
  for (const auto& a : args) {
    if (a == "--help" || a == "-help" || a == "-h") {
      std::fputs(usageText, stdout);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      std::fputs("norvale-capture " NORVALE_VERSION "\n", stdout);
      return 0;
    }
  }
  ParsedArguments parsed = parseArguments(args);
  if (parsed.listDisplays) return listDisplays();
  for (const auto& a : parsed.unknown) writeLine("norvale-capture: unknown argument " + a + "\n");
  return capture(parsed.options);
}
