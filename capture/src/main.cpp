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

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, not a signal
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedArguments parsed = parseArguments(args);
    if (parsed.listDisplays) return listDisplays();
    for (const auto& a : parsed.unknown) writeLine("norvale-capture: unknown argument " + a + "\n");
    return capture(parsed.options);
}
