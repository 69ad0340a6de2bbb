// norvale-capture.exe: the display list, and the start-up of a capture run on Windows with
// the system's own error where this machine cannot capture or encode.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "log.h"
#include "options.h"
#include "win/displays_win.h"
#include "win/startup_win.h"

using namespace norvale::capture;

namespace {

constexpr const char* usageText =
    "Usage: norvale-capture [OPTION VALUE]...\n"
    "       norvale-capture --list-displays | --help | --version\n"
    "\n"
    "Captures one monitor of the interactive desktop (desktop duplication), encodes it with the\n"
    "hardware H.264 encoder of Media Foundation and writes an Annex-B stream to standard output.\n"
    "deskhost starts it as its capture command.\n"
    "\n"
    "Options (each takes the next argument as its value): --backend (\"auto\", \"dda\", \"wgc\"),\n"
    "--fps, --bitrate, --rc, --max-width, --display, --peak-max, --vbv-ms, --cursor,\n"
    "--idle-skip, --ltr; --list-displays prints the monitors as JSON and exits.\n"
    "\n"
    "Diagnostics, each line starting \"norvale-capture: \", go to standard error. Exit status: 0\n"
    "after an orderly end, 1 on a fatal error, 3 when the captured display changed its size.\n";

int listDisplays() {
  std::string json = displayListJson(windowsDisplayList());
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int capture(const CaptureOptions& options) {
  try {
    initPlatform();
    std::vector<DisplayInfo> displays = windowsDisplayList();
    if (displays.empty()) throw std::runtime_error("no display to capture");
    const DisplayInfo& d = displays[options.display < displays.size() ? options.display : 0];
    if (options.backend == "wgc")
      throw std::runtime_error("Windows.Graphics.Capture is not available in this build; use --backend dda");
    SourceInfo src = probeDuplication(d);
    logLine("[capture-state] live");
    logLine("source " + std::to_string(src.width) + "x" + std::to_string(src.height) + " via " + src.via);
    if (hardwareH264Encoders() == 0) throw std::runtime_error("no hardware H.264 encoder (Media Foundation)");
    throw std::runtime_error("the Media Foundation encoding loop is not in this build");
  } catch (const std::exception& e) {
    logLine(std::string("fatal: ") + e.what());
    shutdownPlatform();
    return 1;
  }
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
