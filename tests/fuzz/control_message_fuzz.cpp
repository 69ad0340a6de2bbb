// A device's control message decoded before anything acts on it, over arbitrary text: the
// decoded fields are always within their ranges, and the text as it would be logged is one
// bounded line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/log.h"
#include "session/control_message.h"
#include "session/peers.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  controlMessage m;
  if (decodeControl(text, m) == controlDecode::ok && m.fieldsOk) {
    if (m.t == "display" && m.displayID < 0) abort();
    if (m.t == "quality") {
      const qualityRequest& q = m.quality;
      if (q.fps < 0 || q.fps > 120 || q.maxWidth < -1 || q.bitrate < 0) abort();
    }
  }
  std::string logged = peerText(text);
  if (logged.find('\n') != std::string::npos || logged.find('\r') != std::string::npos) abort();
  if (logged.size() > peerTextMax + 40) abort();
  return 0;
}
