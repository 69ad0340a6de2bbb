// The systemd unit as systemd-analyze reads it, and the nftables table in a network
// namespace of the test's own (the CTest entry runs this under "unshare -n").
#include "service/service_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/process.h"

namespace norvale {
namespace {

namespace fs = std::filesystem;

bool run(const std::vector<std::string>& argv, std::string& out, std::string& err) {
  return runCollect(argv, 1 << 20, std::chrono::seconds(30), out, err);
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerifyForAnAwkwardPath) {
  fs::path root = fs::temp_directory_path() / ("svc-unit-" + std::to_string(getpid()));
  fs::path dir = root / "Norvale Host 100%$HOME";
  fs::create_directories(dir);
  fs::path exe = dir / "deskhost";
  fs::copy_file("/bin/true", exe, fs::copy_options::overwrite_existing);
  fs::path unit = root / unitFileName;
  std::ofstream(unit) << unitFileText(exe.string());
  std::string out, err;
  EXPECT_TRUE(run({"systemd-analyze", "verify", unit.string()}, out, err)) << err << out;
  // The same unit names an executable that is not there: verify must notice, so the
  // quoting above really reached the right file.
  fs::remove(exe);
  EXPECT_FALSE(run({"systemd-analyze", "verify", unit.string()}, out, err));
  std::string text = unitFileText(exe.string());
  for (const char* line : {"Type=notify", "StateDirectory=norvale/webrtc-host", "Restart=on-failure",
                           "WantedBy=multi-user.target"})
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  fs::remove_all(root);
}

std::string nft(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"nft"};
  argv.insert(argv.end(), words.begin(), words.end());
  std::string out, err;
  if (!run(argv, out, err)) return "error: " + err;
  return out;
}

TEST(ServiceFirewall, OwnTableOnlyWhenNftablesFilters) {
  fs::path state = fs::temp_directory_path() / ("svc-fw-" + std::to_string(getpid()));
  setenv("STATE_DIRECTORY", state.c_str(), 1);
  auto fw = nftFirewall();
  setupOptions o;
  o.listen = ":8800";
  o.turnPort = 3479;
  // An empty ruleset filters nothing: no table is made.
  ASSERT_EQ(nft({"list", "tables"}), "");
  EXPECT_EQ(fw->add("/x/deskhost", o), "");
  EXPECT_EQ(nft({"list", "tables"}), "");
  // With someone else's table in place the host's own table appears, and removal takes
  // only that one.
  ASSERT_EQ(nft({"add", "table", "inet", "other"}), "");
  EXPECT_EQ(fw->add("/x/deskhost", o), "");
  std::string ours = nft({"list", "table", "inet", "norvale_webrtc_host"});
  EXPECT_NE(ours.find("tcp dport { 3479, 8800 } accept"), std::string::npos) << ours;
  EXPECT_NE(ours.find("udp dport"), std::string::npos) << ours;
  EXPECT_EQ(fw->add("/x/deskhost", o), "");  // again: replaced, not doubled
  EXPECT_EQ(nft({"list", "tables"}), "table inet other\ntable inet norvale_webrtc_host\n");
  EXPECT_EQ(fw->remove(), "");
  EXPECT_EQ(nft({"list", "tables"}), "table inet other\n");
  std::ifstream log(state / "service.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[setup] firewall: nftables has no rules; no rule needed"), std::string::npos);
  fs::remove_all(state);
  unsetenv("STATE_DIRECTORY");
}

}  // namespace
}  // namespace norvale
