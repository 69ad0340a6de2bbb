// The persisted agent arguments as a hand-edited or damaged file may hold them: the line
// reader, then the broker options and the setup options read from what it returns.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/log.h"
#include "service/service_setup.h"

using namespace norvale;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A line that is too long is noted in service.log: keep it out of the real data directory.
  static char dir[] = "/tmp/norvale-fuzz-agent-args-XXXXXX";
  if (mkdtemp(dir)) setenv("STATE_DIRECTORY", dir, 1);
  setLogSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = parseAgentArgsText(text);
  size_t total = 0;
  for (const auto& a : args) {
    if (a.empty() || a.find('\n') != std::string::npos || a.size() > 64 * 1024) abort();
    total += a.size();
  }
  if (total > size) abort();
  std::vector<std::string> ignored;
  options o = agentOptions(args, ignored);
  setupOptions s = setupOptionsFromAgentArgs(args);
  (void)o;
  (void)s;
  return 0;
}
