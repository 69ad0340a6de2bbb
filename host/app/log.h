// Log lines, formatting helpers shared by every unit of the host.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norvale {

// Writes one log line: local date and time to the microsecond, a space, the message,
// and a line feed when the message lacks one. Lines never interleave.
void logLine(std::string_view msg);

// printf-style formatting into a std::string.
std::string sfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A string in double quotes with escapes, as %q prints it.
std::string quoteStr(std::string_view s);

// A duration in its default form ("40s", "1.5s", "250ms", "1m5.2s").
std::string durStr(std::chrono::nanoseconds d);
// The same, rounded to the millisecond first.
std::string durStrMs(std::chrono::nanoseconds d);

// The timestamp prefix for a point in time ("2026/12/15 02:44:39.123456").
std::string logStamp(std::chrono::system_clock::time_point t);

// Where log lines go: standard error unless a test installs a sink. The sink receives
// the complete line (stamp included, line feed included).
using logSinkFn = std::function<void(const std::string&)>;
void setLogSink(logSinkFn sink);

}  // namespace norvale
