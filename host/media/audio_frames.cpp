#include "media/audio_frames.h"

#include "app/log.h"
#include "app/process.h"
#include "app/textutil.h"

namespace norvale {

audioReadEnd readAudioFrames(const std::function<long(uint8_t*, size_t, std::string&)>& read,
                             const std::function<std::string(const uint8_t*, size_t)>& onPacket,
                             const std::function<bool()>& stopped) {
  uint8_t lenBytes[2];
  uint8_t scratch[2048];
  while (!stopped()) {
    std::string err;
    if (!readFull(read, lenBytes, 2, err)) {
      if (err.empty()) return {true, ""};
      return {false, err};
    }
    unsigned len = (unsigned(lenBytes[0]) << 8) | lenBytes[1];
    if (len == 0 || len > 2048) return {false, sfmt("invalid audio packet length %u", len)};
    if (!readFull(read, scratch, len, err)) return {false, err.empty() ? "EOF" : err};
    err = onPacket(scratch, len);
    if (!err.empty()) return {false, err};
  }
  return {true, ""};
}

std::string runAudio(const std::string& audioCmd, const audioRunHooks& h) {
  auto words = splitArgs(audioCmd);
  if (words.empty()) return "empty --audio-cmd";
  spawnOptions so;
  so.stderrTo = std::make_shared<prefixLogger>(h.logPrefix + "[audio] ");
  std::string err;
  std::shared_ptr<childProcess> child = childProcess::start(words, so, err);
  if (!child) return "audio backend start failed: " + err;
  if (h.record) h.record(child);
  if (h.closed()) child->kill();
  bufferedReader reader([&](uint8_t* b, size_t n, std::string& e) { return child->readStdout(b, n, e); }, 16384);
  auto end =
      readAudioFrames([&](uint8_t* b, size_t n, std::string& e) { return reader.read(b, n, e); }, h.onPacket, h.closed);
  if (h.closed()) {
    child->kill();
    child->wait();
    return "";
  }
  // The audio program ends when its standard input closes; one that does not is killed.
  child->finish(h.exitGrace);
  return end.cleanEnd ? "" : end.err;
}

}  // namespace norvale
