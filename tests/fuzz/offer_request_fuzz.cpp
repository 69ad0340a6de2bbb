// The offer endpoint's request handling over arbitrary bodies, with and without a token.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  for (bool withToken : {false, true}) {
    options o;
    if (withToken) o.token = "fuzz-token";
    fuzzing::fuzzGroup f(o);
    f.group->handleOffer({"POST", body, false, "10.0.0.1:5000"});
    f.group->handleOffer({"POST", body, false, "[fd00::1]:5000"});
  }
  signalRequest req;
  if (decodeSignalRequest(body, req)) deviceIdentity("10.0.0.1:5000", req);
  return 0;
}
