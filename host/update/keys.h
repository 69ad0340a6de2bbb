// The Ed25519 public keys whose signatures on an update manifest the host trusts. The
// list is compiled in (NORVALE_UPDATE_PUBKEY); the release process signs manifests with
// the matching private key.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::hostupdate {

using PublicKey = std::array<uint8_t, 32>;

// Standard Base64 with padding ("A-Za-z0-9+/", length a multiple of 4, at most two "="
// at the end and nowhere else). False for anything else.
bool decodeStdBase64(std::string_view text, std::string& out);

// One key as written in the build: standard Base64 of exactly 32 bytes.
bool parseKey(std::string_view text, PublicKey& out);

// Decodes every key text; a key that does not decode to 32 bytes stops the program with
// "hostupdate: bad trusted key " and the key text on standard error.
std::vector<PublicKey> loadTrustedKeys(const std::vector<std::string>& texts);

// The compiled-in list, decoded once when the program starts.
const std::vector<PublicKey>& TrustedKeys();

}  // namespace norvale::hostupdate
