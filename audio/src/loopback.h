#pragma once

#include <functional>
#include <memory>
#include <string>

#include "convert.h"
#include "stop_signal.h"

namespace norvale::audio {

// One activation of the default render device's loopback: what it plays, in its own
// format. Errors are returned as text; an empty text means success.
class loopbackSource {
 public:
  virtual ~loopbackSource() = default;
  virtual mixFormat format() const = 0;
  // Begins recording.
  virtual std::string start() = 0;
  // Hands every buffer that is ready now to handle, without waiting for more.
  virtual std::string drain(const std::function<void(const captureBuffer&)>& handle) = 0;
  virtual void stop() = 0;
};

struct openResult {
  std::unique_ptr<loopbackSource> source;
  std::string error;
};

// Opens the default render device and reads its format; gives up early when stop is raised.
using loopbackOpener = std::function<openResult(const stopSignal& stop)>;

// The platform's loopback of the default render device.
openResult openDefaultLoopback(const stopSignal& stop);

}  // namespace norvale::audio
