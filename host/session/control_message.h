// A message a device sent on the "control" channel, decoded before anything acts on it:
// the common keys (`t`, `bps`, `s`) and the fields of its type.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/media.h"

namespace norvale {

struct controlMessage {
  std::string t;
  int64_t bps = 0;
  std::string s;
  // Whether the fields of the type decoded ("ltrack", "display", "quality"); a message
  // whose fields do not is dropped without a log line.
  bool fieldsOk = true;
  uint32_t ltrID = 0;      // "ltrack": `id`
  int displayID = -1;      // "display": `id`, 0 or more
  qualityRequest quality;  // "quality": normalised; values not set are 0 (-1 for the width)
  std::string version;     // "update": `v` ("" when missing or not a string)
};

enum class controlDecode { ok, tooLong, unparsable };

// Decodes one control message. Nothing but the text is consulted.
controlDecode decodeControl(const std::string& text, controlMessage& out);

}  // namespace norvale
