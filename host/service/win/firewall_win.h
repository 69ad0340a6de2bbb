// The inbound firewall rule of the Windows host, through netsh: one rule, by name, that
// allows the deskhost program on every profile (signalling, TURN and the ICE ports alike).
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/service_setup.h"

namespace norvale {

inline constexpr const char* firewallRuleName = "Norvale WebRTC Host";

// The argument vectors (netsh first) that add the rule for the program and delete it.
std::vector<std::string> netshAddRuleArgs(const std::string& netsh, const std::string& exe);
std::vector<std::string> netshDeleteRuleArgs(const std::string& netsh);

// <system directory>\netsh.exe.
std::string netshPath();

// Runs netsh with the arguments (no shell), waiting at most limit; "" or the error, which
// names the command and carries the first line netsh printed.
std::string runNetsh(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// The rule as the service commands use it. netsh: the program to run (tests put a stand-in
// there); empty for netshPath().
std::shared_ptr<firewall> netshFirewall(std::string netsh = "");

}  // namespace norvale
