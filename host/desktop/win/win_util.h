// Small helpers shared by the Windows desktop units: UTF-8 <-> UTF-16 and the system's
// description of an error code.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

namespace norvale {

// UTF-16 (unpaired surrogates become U+FFFD) to UTF-8.
std::string utf8FromWide(std::wstring_view w);
// UTF-8 (invalid bytes become U+FFFD) to UTF-16.
std::wstring wideFromUtf8(std::string_view s);
// FormatMessage text of a Windows error code, without the trailing line break; "error N"
// when the system has none.
std::string winErrorText(DWORD code);

}  // namespace norvale
