// Diagnostic lines on standard error, each written whole.
#pragma once

#include <string_view>

namespace norvale::capture {

// Writes a complete line (which must already end in "\n") with one write.
void writeLine(std::string_view line);
// Writes "norvale-capture: " + message + "\n".
void logLine(std::string_view message);

}  // namespace norvale::capture
