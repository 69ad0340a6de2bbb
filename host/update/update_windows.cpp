#include "update/update_windows.h"

#include "app/log.h"

namespace norvale {

namespace {
bool literalInQuotes(const std::string& s) {
  for (unsigned char c : s)
    if (c == '"' || c == '%' || c < 0x20 || c == 0x7f) return false;
  return !s.empty();
}
std::string joinWin(std::string dir, const std::string& name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + name;
}
}  // namespace

windowsInstallerPaths windowsSystemTools(const std::string& systemRoot) {
  std::string sys = joinWin(systemRoot, "System32");
  return {joinWin(sys, "cmd.exe"), joinWin(sys, "sc.exe")};
}

std::string windowsInstallerCommand(const std::string& systemRoot, const std::string& installer, const std::string& log,
                                    const std::string& service, std::string& out) {
  out.clear();
  const windowsInstallerPaths tools = windowsSystemTools(systemRoot);
  for (const std::string* p : {&tools.interpreter, &installer, &log, &tools.serviceTool, &service})
    if (!literalInQuotes(*p)) return "unsafe path for the installer command line: " + quoteStr(*p);
  out = sfmt("\"%s\" /s /c \"\"%s\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=\"%s\" & \"%s\" start %s\"",
             tools.interpreter.c_str(), installer.c_str(), log.c_str(), tools.serviceTool.c_str(), service.c_str());
  return "";
}

}  // namespace norvale
