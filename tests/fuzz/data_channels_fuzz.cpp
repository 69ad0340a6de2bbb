// The "control" and "input" data-channel handlers of a connected controlling device and of
// a viewer. The first byte picks the channel and the device; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  options o;
  fuzzing::fuzzGroup f(o);
  auto join = [&](const std::string& dev) {
    f.group->handleOffer(
        {"POST", "{\"sdp\":" + testing::testOfferJSON() + ",\"device\":\"" + dev + "\",\"features\":[\"ltr\"]}", false,
         "10.0.0.1:5000"});
    auto pc = f.pc;
    pc->state(pcState::connected);
    pc->open("control");
    pc->open("input");
    return pc;
  };
  auto viewer = join("fuzz-a");
  auto controller = join("fuzz-b");
  const auto& pc = (data[0] & 2) ? viewer : controller;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  pc->message((data[0] & 1) ? "input" : "control", text);
  return 0;
}
