// norvale-capture.exe: captures one monitor with desktop duplication, scales and converts it
// on the GPU, encodes it with the hardware H.264 encoder of Media Foundation and writes an
// Annex-B stream to standard output; the host steers it on standard input.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <timeapi.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "annexb.h"
#include "control.h"
#include "log.h"
#include "options.h"
#include "pacing.h"
#include "rate.h"
#include "win/command_reader_win.h"
#include "win/convert_d3d11_win.h"
#include "win/displays_win.h"
#include "win/encoder_mf_win.h"
#include "win/loop_win.h"
#include "win/source_dda_win.h"
#include "win/startup_win.h"

using namespace norvale::capture;

namespace {

constexpr const char* usageText =
    "Usage: norvale-capture [OPTION VALUE]...\n"
    "       norvale-capture --list-displays | --help | --version\n"
    "\n"
    "Captures one monitor of the interactive desktop (desktop duplication), scales and converts it\n"
    "on the GPU (Direct3D 11 video processor), encodes it with the hardware H.264 encoder of Media\n"
    "Foundation and writes an Annex-B stream to standard output. deskhost starts it as its capture\n"
    "command. Windows.Graphics.Capture is not available in this build: \"wgc\" fails, \"auto\"\n"
    "uses desktop duplication.\n"
    "\n"
    "Options (each takes the next argument as its value): --backend (\"auto\", \"dda\", \"wgc\"),\n"
    "--fps, --bitrate, --rc, --max-width, --display, --peak-max, --vbv-ms, --cursor,\n"
    "--idle-skip, --ltr; --list-displays prints the monitors as JSON and exits.\n"
    "\n"
    "Commands on standard input, one a line: \"idr\" (next picture is a keyframe), \"ltr-refresh\",\n"
    "\"ltr-ack ID\", \"bitrate RATE\". The program ends when standard input ends. Diagnostics,\n"
    "each line starting \"norvale-capture: \", go to standard error. Exit status: 0 after an\n"
    "orderly end, 1 on a fatal error, 3 when the captured display changed its size.\n";

constexpr const char* kNoWgc = "Windows.Graphics.Capture is not available in this build";

bool writeAll(HANDLE out, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)), n = 0;
    if (!WriteFile(out, p, chunk, &n, nullptr)) {
      errno = GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE ? EPIPE : EIO;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

int listDisplays() {
  std::string json = displayListJson(windowsDisplayList());
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fflush(stdout);
  return 0;
}

void log(std::string_view message) { logLine(message); }

int capture(const CaptureOptions& options) {
  ControlState control;
  HandleCommandReader reader(GetStdHandle(STD_INPUT_HANDLE), control);
  // Sleeps of the frame pacing to the millisecond, not the default 15.6 ms tick.
  timeBeginPeriod(1);
  int code = 1;
  try {
    initPlatform();
    reader.start();
    // Scope of the COM objects: all released before Media Foundation shuts down.
    {
      CaptureDevice device = createCaptureDevice();
      if (options.backend == "wgc") throw std::runtime_error(std::string(kNoWgc) + "; use --backend dda");
      if (options.backend != "dda") logLine(std::string("WGC 不可用 (") + kNoWgc + ")，回退 DDA");
      auto source = DdaSource::open(device, options, log);
      logLine("[capture-state] live");
      logLine("source " + std::to_string(source->width()) + "x" + std::to_string(source->height()) + " via DDA");
      Size sourceSize{source->width(), source->height()};
      Size out = outputSize(sourceSize.width, sourceSize.height, options.maxWidth);
      logLine("encode " + std::to_string(out.width) + "x" + std::to_string(out.height) + " @ " +
              std::to_string(options.fps) + " fps, " + std::to_string(options.bitrate) + " bps");
      auto converter = VideoProcessorConverter::create(device, sourceSize, out);
      auto encoder = MfEncoder::create(device, options, out, log);
      HANDLE stdoutHandle = GetStdHandle(STD_OUTPUT_HANDLE);
      AnnexBWriter writer([stdoutHandle](std::span<const std::uint8_t> b) { return writeAll(stdoutHandle, b); });
      SteadyLoopClock clock;
      EventLoop loop(*source, *converter, *encoder, control, writer, clock, options, log);
      encoder->startStreaming();
      logLine("streaming started");
      code = loop.run();
    }
  } catch (const std::exception& e) {
    logLine(std::string("fatal: ") + e.what());
    code = 1;
  }
  reader.stop();
  shutdownPlatform();
  timeEndPeriod(1);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args(argv + 1, argv + argc);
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
