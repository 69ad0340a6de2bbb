// Starting the Windows installer chain: cmd.exe, detached from the service and in a process
// group of its own, so that the service's stop does not end it.
#include <windows.h>

#include "app/win/wide_text.h"
#include "update/update_windows.h"

namespace norvale {

std::string launchWindowsInstaller(const std::string& systemRoot, const std::string& installer, const std::string& log,
                                   const std::string& service, int& pid, std::string& commandLine) {
  pid = 0;
  if (std::string e = windowsInstallerCommand(systemRoot, installer, log, service, commandLine); !e.empty()) return e;
  std::wstring line = wideFromUtf8(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, windowsInstallerCreationFlags, nullptr, nullptr,
                      &si, &pi))
    return lastErrorText("start " + windowsSystemTools(systemRoot).interpreter);
  pid = static_cast<int>(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return "";
}

}  // namespace norvale
