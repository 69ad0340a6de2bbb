// UTF-8 <-> UTF-16 and the system's text for an error code: what every Windows unit of the
// host needs at the system's edge. App level, so the service and the process layer use it
// without the desktop library.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

namespace norvale {

// UTF-16 (unpaired surrogates become U+FFFD) to UTF-8.
std::string utf8FromWide(std::wstring_view w);
// UTF-8 (invalid bytes become U+FFFD) to UTF-16.
std::wstring wideFromUtf8(std::string_view s);
// FormatMessage text of a Windows error code, without the trailing line break and full
// stop; "error N" when the system has none.
std::string winErrorText(DWORD code);
// "<what>: <text of GetLastError()>".
std::string lastErrorText(const std::string& what);

}  // namespace norvale
