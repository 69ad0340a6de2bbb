// The injector's desktop end on Windows: SendInput on the injector thread, which follows the
// input desktop (the logon and elevation screens included) with OpenInputDesktop and
// SetThreadDesktop on every tick.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/input.h"

namespace norvale {

// The Windows INPUT records of a batch, in order (time and extra info 0).
std::vector<INPUT> toWinInputs(const inputBatch& batch);

// openInputDesktop: OpenInputDesktop(0, not inherited, MAXIMUM_ALLOWED); nullptr on failure.
HDESK openInputDesktop(std::string& name);
// The desktop's name (UOI_NAME), "" when it cannot be read.
std::string desktopName(HDESK desk);

class winInputSink : public inputSink {
 public:
  ~winInputSink() override;
  // Attach step: follows the input desktop; logs the attach, or the failed switch.
  void tick() override;
  size_t send(const inputBatch& batch, std::string& err) override;

 private:
  HDESK attached_ = nullptr;
  std::string attachedName_;
};

inputInjector::sinkFactory winInputSinkFactory();

}  // namespace norvale
