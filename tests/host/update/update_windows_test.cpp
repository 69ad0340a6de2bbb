// The installer command line of the Windows service, built as text.
#include <gtest/gtest.h>

#include "update/update_windows.h"

using namespace norvale;

TEST(WindowsInstaller, CommandLine) {
  struct {
    const char* name;
    std::string root, installer, log;
    std::string want;  // empty: refused
  } cases[] = {
      {"usual paths", "C:\\Windows", "C:\\ProgramData\\Norvale\\webrtc-host\\updates\\NorvaleHostSetup-1.0.83.exe",
       "C:\\ProgramData\\Norvale\\webrtc-host\\update-setup.log",
       "\"C:\\Windows\\System32\\cmd.exe\" /s /c \"\"C:\\ProgramData\\Norvale\\webrtc-host\\updates\\"
       "NorvaleHostSetup-1.0.83.exe\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=\"C:\\ProgramData\\Norvale\\"
       "webrtc-host\\update-setup.log\" & \"C:\\Windows\\System32\\sc.exe\" start NorvaleWebRTCHost\""},
      {"system root with a trailing separator and spaces elsewhere", "D:\\Win Dir\\", "C:\\Data & Co\\setup.exe",
       "C:\\Data & Co\\update-setup.log",
       "\"D:\\Win Dir\\System32\\cmd.exe\" /s /c \"\"C:\\Data & Co\\setup.exe\" /VERYSILENT /SUPPRESSMSGBOXES "
       "/NORESTART /LOG=\"C:\\Data & Co\\update-setup.log\" & \"D:\\Win Dir\\System32\\sc.exe\" start "
       "NorvaleWebRTCHost\""},
      {"quote in a path", "C:\\Windows", "C:\\x\"y\\setup.exe", "C:\\log", ""},
      {"variable expansion in a path", "C:\\Windows", "C:\\%TEMP%\\setup.exe", "C:\\log", ""},
      {"line feed in the log path", "C:\\Windows", "C:\\setup.exe", "C:\\log\n& calc", ""},
      {"empty installer path", "C:\\Windows", "", "C:\\log", ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    std::string err = windowsInstallerCommand(c.root, c.installer, c.log, "NorvaleWebRTCHost", out);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(err.empty(), !c.want.empty()) << c.name << ": " << err;
  }
  EXPECT_EQ(windowsInstallerCreationFlags, 0x208u);
}
