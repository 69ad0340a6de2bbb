// The update library: fetches the signed manifest and its detached signature, verifies the
// signature against the trusted keys before reading the JSON, validates this platform's
// entry and downloads the installer with size and digest checks. It keeps no state; the
// functions are safe to call from several threads.
//
// Operations that can fail return an error text, empty on success.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/keys.h"

namespace norvale::hostupdate {

inline constexpr int64_t maxManifestBytes = 1048576;
inline constexpr int64_t maxSignatureBytes = 1024;
inline constexpr int64_t maxInstallerBytes = 1073741824;

// Bounds one operation: it fails with "context canceled" once `stop` is requested and with
// "context deadline exceeded" once `deadline` has passed, also in the middle of a transfer.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  static Context withTimeout(std::chrono::milliseconds d, std::stop_token stop = {}) {
    return Context{std::move(stop), std::chrono::steady_clock::now() + d};
  }
  // The reason the operation must end now, or "".
  std::string err() const;
};

// The HTTP client (libcurl): GET only, TLS peers verified, redirects followed within
// http and https, every request with the update user agent and "Cache-Control: no-cache".
struct Client {
  std::chrono::milliseconds connectTimeout{30000};
  int maxRedirects = 10;
};
const Client& defaultClient();

struct Entry {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::map<std::string, std::string> Notes;

  // Version, digest, size and address rules, in that order; the reason without the
  // platform key ("bad size 0").
  std::string Validate() const;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Published;
  std::map<std::string, Entry> Platforms;
};

// A validated entry: SHA256 in lower case, PackageURL the installer's absolute address.
struct Release : Entry {
  std::string PackageURL;

  // The entry rules, a lower-case digest, and an http(s) PackageURL whose last path
  // element is a valid file name.
  std::string Validate() const;
};

// "1.0.82" → {1, 0, 82}; 2 to 4 canonical decimal parts, white space around ignored.
bool ParseVersion(std::string_view text, std::vector<uint64_t>& parts);
// True only if both parse and candidate is greater (missing parts count as 0).
bool IsNewer(std::string_view candidate, std::string_view current);

// Fetches the manifest and its ".sig", verifies and resolves the entry for this build's
// platform. No release and no error: the manifest has nothing for this platform.
std::string Check(const Context& ctx, const Client& client, const std::string& manifestURL,
                  std::optional<Release>& out);

// Checks the signature over the exact manifest bytes against keys, then decodes them.
std::string Verify(std::string_view manifest, std::string_view signature, const std::vector<PublicKey>& keys,
                   Manifest& out);

// The validated release under platform key, its address resolved against manifestURL.
std::string Resolve(const std::string& manifestURL, const Manifest& m, const std::string& platform,
                    std::optional<Release>& out);

// Downloads the installer into dir under the last element of its address's path and
// returns that path in `path`. A complete earlier download is reused without a request;
// nothing but a complete, verified file ever appears under the final name.
std::string Download(const Context& ctx, const Client& client, const Release& r, const std::string& dir,
                     std::string& path);

// True when the file at path has exactly size bytes whose SHA-256 is sha256 (lower-case hex).
bool fileMatches(const std::string& path, int64_t size, const std::string& sha256);

// True for a name of a letter or digit followed by letters, digits, ".", "_" and "-".
bool validFileName(std::string_view name);

}  // namespace norvale::hostupdate
