#include "app/win/wide_text.h"

#include <cstdint>

namespace norvale {

std::string utf8FromWide(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < w.size(); i++) {
    uint32_t u = static_cast<uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      uint32_t l = static_cast<uint16_t>(w[i + 1]);
      if (l >= 0xDC00 && l <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        i++;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::wstring wideFromUtf8(std::string_view s) {
  // Each byte that starts no well-formed sequence becomes one U+FFFD.
  std::wstring out;
  out.reserve(s.size());
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t b0 = byte(i);
    uint32_t cp = 0xFFFD;
    size_t width = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (cont(i + 1)) {
        cp = ((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
        width = 2;
      }
    } else if (b0 >= 0xE0 && b0 <= 0xF4 && i + 1 < s.size()) {
      const bool three = b0 <= 0xEF;
      // The second byte's range excludes overlong forms, surrogate halves and U+110000 up.
      uint32_t lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      const uint32_t b1 = byte(i + 1);
      if (b1 >= lo && b1 <= hi && cont(i + 2) && (three || cont(i + 3))) {
        if (three) {
          cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
          width = 3;
        } else {
          cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
          width = 4;
        }
      }
    }
    i += width;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string winErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = utf8FromWide(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string lastErrorText(const std::string& what) { return what + ": " + winErrorText(GetLastError()); }

}  // namespace norvale
