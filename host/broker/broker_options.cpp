#include "app/log.h"
#include "broker/broker.h"

namespace norvale {

options normalizeCC(options o) {
  if (!parseCCMode(o.ccFlag, o.cc)) {
    logLine("norvale-broker: unknown --cc " + quoteStr(o.ccFlag) + ", using \"off\"");
    o.cc = ccMode::off;
    o.ccFlag = "off";  // logged once
  }
  if (o.cc == ccMode::gcc) o.announceEncoder = false;
  return o;
}

options parseBrokerOptions(const std::vector<std::string>& words) {
  options o;
  flagSet fs("broker");
  registerBrokerFlags(fs, o);
  (void)fs.parse(words);  // values parsed before an error stay
  return o;
}

std::vector<std::string> workerArgsFromOpts(const options& o) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::vector<std::string> a = {
      "--capture",
      o.capture,
      "--fps",
      std::to_string(o.fps),
      "--bitrate",
      o.bitrate,
      "--max-width",
      std::to_string(o.maxWidth),
      "--ffmpeg",
      o.ffmpegPath,
      std::string("--inject=") + b(o.inject),
      std::string("--clipboard=") + b(o.clipboard),
      std::string("--log-input=") + b(o.logInput),
      std::string("--announce-encoder=") + b(o.announceEncoder),
      "--pace-max",
      o.paceMax,
      std::string("--ltr=") + b(o.ltr),
  };
  // The worker has no --cc of its own: its capture always holds the rate it is given.
  if (!o.captureCmd.empty()) a.insert(a.end(), {"--capture-cmd", o.captureCmd});
  if (!o.audioCmd.empty()) a.insert(a.end(), {"--audio-cmd", o.audioCmd});
  if (!o.ffmpegInput.empty()) a.insert(a.end(), {"--ffmpeg-input", o.ffmpegInput});
  if (o.logLevel != "info") a.insert(a.end(), {"--log-level", o.logLevel});
  return a;
}

}  // namespace norvale
