// Start-up of a capture run on Windows: the platform's libraries, and the error texts of
// failing system calls.
#pragma once
#include <string>

namespace norvale::capture {

// "<the system's description of hr> (0x8XXXXXXX)".
std::string hresultDescription(long hr);
// "<what> failed: <the system's description> (0x8XXXXXXX)".
std::string hresultText(const std::string& what, long hr);
// UTF-8 of a UTF-16 text: its first `length` units, or up to its terminator when -1.
std::string utf8Of(const wchar_t* w, int length = -1);
// The system's description of a GetLastError code.
std::string lastErrorText(unsigned long code);

// Per-monitor DPI awareness (failure ignored), the Windows Runtime for the multithreaded
// apartment and Media Foundation; throws std::runtime_error when either of the last two fails.
void initPlatform();
void shutdownPlatform();

}  // namespace norvale::capture
