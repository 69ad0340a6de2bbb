// The setup's and the updater's system tools: the firewall rule through netsh and the
// installer chain through cmd.exe. Wine's netsh is a stub and wine has no firewall: that the
// rule is really added, and blocks or lets in, needs a Windows machine.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/win/process_win.h"
#include "app/win/wide_text.h"
#include "service/win/firewall_win.h"
#include "update/update_windows.h"
#include "win_test_util.h"

namespace norvale {
namespace {

using testing::besideMe;
using testing::readFile;

std::vector<std::string> throughCommandLine(const std::vector<std::string>& argv) {
  return testing::argvOfCommandLine(windowsCommandLine(argv));
}

TEST(WinFirewall, RuleArgumentsReachNetshWhole) {
  const std::string exe = "C:\\Program Files\\Norvale\\deskhost.exe";
  const std::vector<std::string> add = netshAddRuleArgs("C:\\Windows\\System32\\netsh.exe", exe);
  EXPECT_EQ(
      add, (std::vector<std::string>{"C:\\Windows\\System32\\netsh.exe", "advfirewall", "firewall", "add", "rule",
                                     "name=Norvale WebRTC Host", "dir=in", "action=allow",
                                     "program=C:\\Program Files\\Norvale\\deskhost.exe", "enable=yes", "profile=any"}));
  const std::vector<std::string> del = netshDeleteRuleArgs("netsh.exe");
  EXPECT_EQ(del, (std::vector<std::string>{"netsh.exe", "advfirewall", "firewall", "delete", "rule",
                                           "name=Norvale WebRTC Host"}));
  for (const auto* v : {&add, &del}) EXPECT_EQ(throughCommandLine(*v), *v);
  EXPECT_NE(netshPath().find("\\netsh.exe"), std::string::npos);
}

TEST(WinFirewall, NetshRunsAndAFailureNamesTheCommand) {
  // The system's netsh: a stub under wine that answers at once; on Windows it needs an
  // administrator (a refusal there is an error that names the command).
  std::string err = netshFirewall()->remove();
  if (!err.empty()) {
    EXPECT_EQ(err.rfind("netsh advfirewall firewall delete rule name=Norvale WebRTC Host: ", 0), 0u) << err;
  }
  // A netsh that fails (the process tests' child knows no such mode and exits with 9).
  auto fw = netshFirewall(besideMe("win_child_helper.exe"));
  EXPECT_EQ(fw->add("C:\\deskhost.exe", setupOptions{}),
            "netsh advfirewall firewall add rule name=Norvale WebRTC Host dir=in action=allow "
            "program=C:\\deskhost.exe enable=yes profile=any: exit status 9");
  EXPECT_EQ(fw->remove(), "netsh advfirewall firewall delete rule name=Norvale WebRTC Host: exit status 9");
}

std::string systemRoot() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? utf8FromWide(std::wstring_view(buf, n)) : "C:\\Windows";
}

TEST(WinInstallerLaunch, InstallerRunsSilentlyThroughTheInterpreter) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::string dir = utf8FromWide(tmp) + "norvale-installer-" + std::to_string(GetCurrentProcessId());
  std::filesystem::create_directories(std::filesystem::path(wideFromUtf8(dir)));
  const std::string log = dir + "\\update-setup.log";
  int pid = 0;
  std::string line;
  ASSERT_EQ(launchWindowsInstaller(systemRoot(), besideMe("win_stand_in_installer.exe"), log, "NorvaleInstallTest", pid,
                                   line),
            "");
  EXPECT_GT(pid, 0);
  EXPECT_NE(line.find("/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=\"" + log + "\""), std::string::npos) << line;
  EXPECT_NE(line.find("start NorvaleInstallTest\""), std::string::npos) << line;
  std::string text;
  for (int i = 0; i < 400 && text.find("/NORESTART") == std::string::npos; i++) {
    Sleep(25);
    text = readFile(log);
  }
  EXPECT_EQ(text, "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/LOG=" + log + "\n");
  // The chain ends by itself (the service tool's start of an unknown service fails).
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    CloseHandle(h);
  }

  // A path cmd.exe would not take literally starts nothing.
  pid = 0;
  EXPECT_EQ(launchWindowsInstaller(systemRoot(), dir + "\\100%setup.exe", log, "NorvaleInstallTest", pid, line)
                .rfind("unsafe path for the installer command line: ", 0),
            0u);
  EXPECT_EQ(pid, 0);
  // No interpreter where the system root says.
  EXPECT_EQ(launchWindowsInstaller(dir, besideMe("win_stand_in_installer.exe"), log, "NorvaleInstallTest", pid, line)
                .rfind("start " + dir + "\\System32\\cmd.exe: ", 0),
            0u);
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wideFromUtf8(dir)), ec);
}

}  // namespace
}  // namespace norvale
