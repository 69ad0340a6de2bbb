#include "update/keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifndef NORVALE_UPDATE_PUBKEY
#error "NORVALE_UPDATE_PUBKEY (Base64 of the 32-byte Ed25519 release key) must be defined by the build"
#endif

namespace norvale::hostupdate {

namespace {
bool isB64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

bool decodeStdBase64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  for (size_t i = 0; i + pad < text.size(); i++) {
    if (!isB64Char(text[i])) return false;
  }
  if (text.empty()) return true;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included.
  std::string buf(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != buf.size()) return false;
  buf.resize(buf.size() - pad);
  out = std::move(buf);
  return true;
}

bool parseKey(std::string_view text, PublicKey& out) {
  std::string raw;
  if (!decodeStdBase64(text, raw) || raw.size() != out.size()) return false;
  std::copy(raw.begin(), raw.end(), out.begin());
  return true;
}

std::vector<PublicKey> loadTrustedKeys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> keys;
  for (const auto& t : texts) {
    PublicKey k{};
    if (!parseKey(t, k)) {
      std::fprintf(stderr, "hostupdate: bad trusted key %s\n", t.c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    keys.push_back(k);
  }
  return keys;
}

const std::vector<PublicKey>& TrustedKeys() {
  static const std::vector<PublicKey> keys = loadTrustedKeys({NORVALE_UPDATE_PUBKEY});
  return keys;
}

namespace {
// Decoded during static initialisation, so a bad key stops the program before any mode runs.
[[maybe_unused]] const bool keysChecked = (TrustedKeys(), true);
}  // namespace

}  // namespace norvale::hostupdate
