// The update manifest reader over arbitrary bytes: once as a signature file, and once
// signed with the test key (the test build of the library trusts it), so the JSON reader,
// the entry rules and address resolution all see the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/options.h"
#include "update/hostupdate.h"
#include "update_signing.h"

using namespace norvale;
using namespace norvale::hostupdate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto signer = testing::trustedSigner();
  Manifest m;
  Verify("{\"schema\":1}", text, TrustedKeys(), m);
  if (Verify(text, testing::base64(testing::signRaw(text, signer.get())), TrustedKeys(), m).empty()) {
    for (const auto& [key, entry] : m.Platforms) {
      std::optional<Release> r;
      if (Resolve("https://updates.example/host/update.json", m, key, r).empty() && r) {
        if (!r->Validate().empty()) __builtin_trap();  // a resolved release always validates
        IsNewer(r->Version, hostVersion);
      }
      entry.Validate();
    }
  }
  return 0;
}
