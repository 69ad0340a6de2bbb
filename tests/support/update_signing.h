// Signs update manifests as the release process does, with the key pair of the tests: the
// test build of the update library (deskhost_hostupdate_testkey) trusts its public half.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace norvale::testing {

// Base64 of the 32-byte Ed25519 private key (seed) whose public half is the test build's key.
inline constexpr const char* updateTestKeySeed = "ioG+66umZAt8+SwYX4zMM1zSXXec5d/q0dTef1B9tRM=";

using pkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

inline std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline pkeyPtr trustedSigner() {
  unsigned char seed[48];
  int n = EVP_DecodeBlock(seed, reinterpret_cast<const unsigned char*>(updateTestKeySeed), 44);
  return pkeyPtr(n == 33 ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32) : nullptr, EVP_PKEY_free);
}

inline pkeyPtr freshSigner() { return pkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// The raw 64-byte Ed25519 signature of msg; "" when signing failed.
inline std::string signRaw(std::string_view msg, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    return "";
  sig.resize(len);
  return sig;
}

// Lower-case hex SHA-256 of data, as a manifest gives an installer's digest.
inline std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) out += {d[md[i] >> 4], d[md[i] & 15]};
  return out;
}

// The content of the ".sig" file for msg, signed with the trusted test key.
inline std::string signB64(std::string_view msg) { return base64(signRaw(msg, trustedSigner().get())); }

}  // namespace norvale::testing
