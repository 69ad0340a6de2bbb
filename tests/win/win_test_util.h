// Shared by the Windows tests: where the programs under test are (next to the test program),
// and a prefixLogger that collects a child's standard-error lines.
#pragma once
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/textutil.h"
#include "app/win/wide_text.h"

namespace norvale::testing {

inline std::string besideMe(const std::string& name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of("\\/") + 1) + name;
}

// The whole of a file (a log, say), or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream f(std::filesystem::path(wideFromUtf8(path)), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A command line read back as a Windows program's C runtime reads it (CommandLineToArgvW).
inline std::vector<std::string> argvOfCommandLine(const std::wstring& line) {
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; parsed && i < n; i++) out.push_back(utf8FromWide(parsed[i]));
  LocalFree(parsed);
  return out;
}

// Wine keeps some promises of Windows that no test can hold it to (it lets two programs
// open the clipboard at once, for one): such tests skip there.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Starting a service of our own under wine's service manager fails now and then: its
// dispatcher cannot open the service it is being started as ("failed to open service" in
// wine's service trace, wine's own device services included) and the start ends in a
// request timeout. The tests that start a service therefore run under wine only with
// NORVALE_WINE_SCM=1; on Windows they always run.
inline bool serviceStartsTested() {
  if (!underWine()) return true;
  char v[8] = {};
  DWORD n = GetEnvironmentVariableA("NORVALE_WINE_SCM", v, sizeof(v));
  return n == 1 && v[0] == '1';
}

struct lineSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<prefixLogger> logger() {
    return std::make_shared<prefixLogger>("", [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(l);
    });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
  // Waits up to limit for a line containing needle.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& l : all())
        if (l.find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace norvale::testing
