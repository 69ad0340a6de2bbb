// Every tunable of the host, and the flag sets through which each mode fills it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"

namespace norvale {

inline constexpr const char* hostVersion = "1.0.82";

#if defined(_WIN32)
inline constexpr const char* platformOS = "windows";
inline constexpr const char* platformKey = "windows-amd64";
#elif defined(__linux__) && defined(__x86_64__)
inline constexpr const char* platformOS = "linux";
inline constexpr const char* platformKey = "linux-amd64";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr const char* platformOS = "linux";
inline constexpr const char* platformKey = "linux-arm64";
#else
inline constexpr const char* platformOS = "unknown";
inline constexpr const char* platformKey = "unknown";
#endif

inline constexpr const char* defaultUpdateURL = "https://update.norvale.app/host/update.json";

// "norvale-host/1.0.82 (linux-amd64)"
std::string hostUserAgent();
// The process-wide user agent of the update client; "norvale-host" until the entry sets it.
const std::string& updateUserAgent();
void setUpdateUserAgent(std::string ua);

// Who decides the video bitrate: presets and devices ("off"; the host drives a device from
// its send-side bandwidth estimate until the device sends a bitrate request of its own), or
// the host from the estimate of every connection ("gcc").
enum class ccMode { off, gcc };
constexpr const char* ccModeText(ccMode m) { return m == ccMode::gcc ? "gcc" : "off"; }
// The mode a --cc value names; false for any other text.
bool parseCCMode(const std::string& text, ccMode& out);

struct options {
  std::string listen = ":8771";
  std::string token;
  int fps = 30;
  std::string bitrate = "16M";
  std::string ffmpegPath = "ffmpeg";
  std::string ffmpegInput;
  int maxWidth = 1920;
  std::string capture = "ffmpeg";
  std::string captureCmd;
  std::string audioCmd;
  bool captureAudio = false;
  bool inject = true;
  bool logInput = false;
  bool clipboard = true;
  bool pace = true;
  double paceFactor = 3.0;
  std::string paceMax = "48M";
  bool ltr = true;
  bool announceEncoder = true;
  std::string ccFlag = "off";  // --cc as given; the entry reads it once into cc
  ccMode cc = ccMode::off;
  int turnPort = 3478;
  int maxClients = 4;
  std::string updateURL = defaultUpdateURL;
  bool webClient = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string logLevel = "info";  // "error", "warn", "info" or "debug"; set with the flag
};

// The worker's extra flag, not part of the options record.
struct workerExtra {
  uint64_t audioOutHandle = 0;
};

// Registers the flags of each mode on fs, with that mode's defaults and help texts.
void registerDirectFlags(flagSet& fs, options& o);
void registerBrokerFlags(flagSet& fs, options& o);
void registerWorkerFlags(flagSet& fs, options& o, workerExtra& w);

// What "service setup" may change in the persisted agent arguments.
struct setupOptions {
  std::string token;
  std::string listen = ":8771";
  int fps = 30;
  std::string bitrate = "24M";
  int maxWidth = 1920;
  std::string rc = "vbr";
  std::string backend = "auto";
  bool idleSkip = true;
  bool audio = true;
  std::string cc = "off";
  int turnPort = 3478;
  bool announceEncoder = true;
  bool ltr = true;
  std::string updateURL = defaultUpdateURL;
  std::string logLevel = "info";
};

// Parses the "service setup" flags over args; defaults are the values in `current`.
// Prints nothing; returns the error text ("" on success).
[[nodiscard]] std::string parseSetupFlags(const std::vector<std::string>& args, const setupOptions& current,
                                          setupOptions& out, bool& firewall);

}  // namespace norvale
