// Where the host keeps its settings, logs and downloads, and the name it is installed
// under; shared by the service commands and the updater.
#pragma once
#include <string>

namespace norvale {

inline constexpr const char* serviceName = "NorvaleWebRTCHost";

// $STATE_DIRECTORY (the first entry when systemd gives several), else
// /var/lib/norvale/webrtc-host.
std::string dataDir();

}  // namespace norvale
