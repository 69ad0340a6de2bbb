// The installer command line of the Windows service: cmd.exe runs the installer silently,
// logging to the update log, and then starts the service again whatever the installer's
// result. Pure text, so it is built and tested on every platform; the Windows layer starts
// it hidden with windowsInstallerCreationFlags and does not wait.
#pragma once
#include <cstdint>
#include <string>

namespace norvale {

// DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP.
inline constexpr uint32_t windowsInstallerCreationFlags = 0x208;

struct windowsInstallerPaths {
  std::string interpreter;  // <SystemRoot>\System32\cmd.exe
  std::string serviceTool;  // <SystemRoot>\System32\sc.exe
};
windowsInstallerPaths windowsSystemTools(const std::string& systemRoot);

// The raw command line for the installer at `installer`, logging to `log`, restarting the
// service `service`. Fails (the reason, empty `out`) for a path that cmd.exe would not
// take literally inside double quotes: one with a double quote, a percent sign (variable
// expansion) or a control character.
std::string windowsInstallerCommand(const std::string& systemRoot, const std::string& installer, const std::string& log,
                                    const std::string& service, std::string& out);

#ifdef _WIN32
// Builds the installer command line and starts it hidden with
// windowsInstallerCreationFlags, inheriting nothing and not waited for: it outlives the
// service that the installer stops. The process id and the command line it ran; "" or the
// error.
std::string launchWindowsInstaller(const std::string& systemRoot, const std::string& installer, const std::string& log,
                                   const std::string& service, int& pid, std::string& commandLine);
#endif

}  // namespace norvale
