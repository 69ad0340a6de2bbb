#include "win/startup_win.h"

#include <windows.h>

#include <mfapi.h>
#include <objbase.h>
#include <roapi.h>

#include <cstdio>
#include <stdexcept>

namespace norvale::capture {

namespace {

std::string systemText(unsigned long code) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof buf, nullptr);
  std::string t(buf, n);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  return t.empty() ? "unknown error" : t;
}

bool mfStarted = false;
bool roStarted = false;

}  // namespace

std::string hresultDescription(long hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%#010lx", static_cast<unsigned long>(hr));
  return systemText(static_cast<unsigned long>(hr)) + " (" + code + ")";
}

std::string hresultText(const std::string& what, long hr) { return what + " failed: " + hresultDescription(hr); }

std::string lastErrorText(unsigned long code) { return systemText(code) + " (" + std::to_string(code) + ")"; }

void initPlatform() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using setContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set = user32 ? reinterpret_cast<setContextFn>(
                              reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                        : nullptr)
    set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(hr)) throw std::runtime_error(hresultText("RoInitialize", hr));
  roStarted = true;
  hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) throw std::runtime_error(hresultText("MFStartup", hr));
  mfStarted = true;
}

void shutdownPlatform() {
  if (mfStarted) MFShutdown();
  mfStarted = false;
  if (roStarted) RoUninitialize();
  roStarted = false;
}

std::string utf8Of(const wchar_t* w, int length) {
  if (!w || length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
  if (length < 0) s.pop_back();  // the terminator, converted too
  return s;
}

}  // namespace norvale::capture
