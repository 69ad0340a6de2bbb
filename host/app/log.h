// Log lines, formatting helpers shared by every unit of the host.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norvale {

// How much the log says: errors, warnings, the ordinary lines (info, the default) and
// diagnostics (debug). A line is written when its level is at or above the one set.
enum class logLevel { error, warn, info, debug };
void setLogLevel(logLevel l);
logLevel currentLogLevel();
bool logEnabled(logLevel l);
// "error", "warn", "info" or "debug"; false for anything else.
bool parseLogLevel(std::string_view text, logLevel& out);

// Writes one log line: local date and time to the microsecond, a space, the message,
// and a line feed when the message lacks one. Lines never interleave. The line's level
// only decides whether it is written; the text carries no level name.
void logAt(logLevel l, std::string_view msg);
// An ordinary (info) line.
void logLine(std::string_view msg);
inline void logDebug(std::string_view msg) { logAt(logLevel::debug, msg); }
inline void logWarn(std::string_view msg) { logAt(logLevel::warn, msg); }
inline void logError(std::string_view msg) { logAt(logLevel::error, msg); }

// printf-style formatting into a std::string.
std::string sfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A string in double quotes with escapes, as %q prints it.
std::string quoteStr(std::string_view s);

// A string a device or network peer chose, for a log line: quoted as quoteStr does (so a
// line feed or another control character can never start a line of its own) and cut to
// about `max` bytes at a character boundary; a cut text ends in "…" inside the quotes and
// is followed by the whole length: "abc…" (1048576 bytes).
inline constexpr size_t peerTextMax = 200;
std::string peerText(std::string_view s, size_t max = peerTextMax);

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

// Log files are kept below a size: when a line would take a file past `maxBytes`, the file
// becomes NAME.1 (NAME.1 becomes NAME.2, and so on) and NAME starts empty; `keep` older
// generations stay, the oldest is dropped. Several processes may append to one file: the
// turn-over is made under an advisory lock on the file, by copying it and cutting it to
// zero, so every process that holds it open for appending goes on writing at its start.
struct logRotation {
  uint64_t maxBytes = 10ull << 20;
  int keep = 3;
};
// Appends `line` to the file at `path` (created 0600), turning the file over first when
// needed. False when the file cannot be opened.
bool appendRotatedLog(const std::string& path, std::string_view line, const logRotation& r = {});
// Sends the log (standard error, so child processes that inherit it too) to the file at
// `path`, appending, turned over as above before a line of this process would take it past
// the limit. Returns "" or the error; on an error the log stays where it was.
std::string logToFile(const std::string& path, const logRotation& r = {});
// For a process whose standard error a parent opened on a log file for appending: turn
// that file over as above too. Does nothing when standard error is not a regular file
// opened for appending.
void adoptStderrLogFile(const logRotation& r = {});

}  // namespace norvale
