// The worker's control commands from the broker.
#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/worker.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  workerCtrl c = parseWorkerCtrl(std::string(reinterpret_cast<const char*>(data), size));
  if (c.k == workerCtrl::fps && (c.value < 1 || c.value > 120)) __builtin_trap();
  if ((c.k == workerCtrl::maxWidth || c.k == workerCtrl::display) && c.value < 0) __builtin_trap();
  return 0;
}
