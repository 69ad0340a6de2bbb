// The service on Linux: registration with systemd over D-Bus, the nftables rule, and the
// service runtime that hosts the broker and follows logind's active session.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "service/service_setup.h"

namespace norvale {

// The unit's file name and the directory it is written to: /etc/systemd/system, or
// $NORVALE_SYSTEMD_UNIT_DIR (used by the tests, never by an installed service).
inline constexpr const char* unitFileName = "NorvaleWebRTCHost.service";
std::string unitDir();
// The unit file's text for the executable.
std::string unitFileText(const std::string& exe);

// systemd's manager on the system bus ($DBUS_SYSTEM_BUS_ADDRESS), each call bounded by a
// few seconds. nullptr and err when the bus or systemd is not there.
std::unique_ptr<serviceManager> connectSystemd(std::string& err);

// The nftables table "norvale_webrtc_host": TCP on the signalling and TURN ports, UDP on
// the local port range that ICE binds in.
std::shared_ptr<firewall> nftFirewall();

// The command environment of this platform for the running executable.
serviceEnv linuxServiceEnv();

// "deskhost service run": the broker with session following, under systemd (Type=notify)
// or, started from a terminal, until Ctrl-C. The exit status.
int runService(const std::vector<std::string>& args);

// "deskhost service …": the exit status (printing what the command prints).
int runServiceCommand(const std::vector<std::string>& args);

}  // namespace norvale
