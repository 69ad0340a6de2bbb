#include "service/win/firewall_win.h"

#include <windows.h>

#include "app/process.h"
#include "app/win/wide_text.h"

namespace norvale {

std::vector<std::string> netshAddRuleArgs(const std::string& netsh, const std::string& exe) {
  // Each word reaches netsh as one argument: "name=Norvale WebRTC Host" is quoted whole on the
  // command line, which netsh reads as name="Norvale WebRTC Host".
  return {
      netsh,    "advfirewall",  "firewall",       "add",        "rule",       std::string("name=") + firewallRuleName,
      "dir=in", "action=allow", "program=" + exe, "enable=yes", "profile=any"};
}

std::vector<std::string> netshDeleteRuleArgs(const std::string& netsh) {
  return {netsh, "advfirewall", "firewall", "delete", "rule", std::string("name=") + firewallRuleName};
}

std::string netshPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::string d = n > 0 && n < MAX_PATH ? utf8FromWide(std::wstring_view(dir, n)) : "C:\\Windows\\System32";
  return d + "\\netsh.exe";
}

std::string runNetsh(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::string out, err;
  if (runCollect(argv, 1 << 16, limit, out, err)) return "";
  std::string words;
  for (size_t i = 1; i < argv.size(); i++) words += (i > 1 ? " " : "") + argv[i];
  return "netsh " + words + ": " + err;
}

namespace {

class netshRule : public firewall {
 public:
  explicit netshRule(std::string netsh) : netsh_(netsh.empty() ? netshPath() : std::move(netsh)) {}
  // The rule is for the program, so the ports of the options need no rule of their own.
  std::string add(const std::string& exe, const setupOptions&) override {
    // A rule of an earlier installation (perhaps for another path) goes first: netsh would
    // add a second rule of the same name.
    (void)runNetsh(netshDeleteRuleArgs(netsh_));
    return runNetsh(netshAddRuleArgs(netsh_, exe));
  }
  std::string remove() override { return runNetsh(netshDeleteRuleArgs(netsh_)); }

 private:
  std::string netsh_;
};

}  // namespace

std::shared_ptr<firewall> netshFirewall(std::string netsh) { return std::make_shared<netshRule>(std::move(netsh)); }

}  // namespace norvale
