#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "convert.h"

namespace norvale::audio {

// Receives one complete standard-error line (with its line feed).
using logFn = std::function<void(const std::string& line)>;

// Writes a line to standard error in a single write so that lines never interleave.
void logToStderr(const std::string& line);

std::string mixFormatLine(const mixFormat& fmt);
std::string streamingStartedLine();
std::string deviceLostLine(const std::string& error, std::int64_t delayMs, std::uint64_t attempt);
std::string stoppedLine();
std::string fatalLine(const std::string& error);

}  // namespace norvale::audio
