// Small text helpers shared by the host's units.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvale {

// "16M" → 16000000, "800k" → 800000, "24000000" → 24000000; unparsable → 0.
int64_t parseBitrateBps(std::string_view text);

// A configured command line split into words; quotes group, no escapes.
std::vector<std::string> splitArgs(std::string_view text);

std::string trimSpace(std::string_view s);

// The text as UTF-16 code units; each byte that starts no well-formed UTF-8 sequence becomes
// one U+FFFD.
std::u16string utf16Units(std::string_view s);

// Relays a child's standard error into the log, one log line per complete line; a line
// longer than maxLine bytes is cut into lines of maxLine bytes.
class prefixLogger {
 public:
  static constexpr size_t maxLine = 64u << 10;
  explicit prefixLogger(std::string prefix, std::function<void(const std::string&)> onLine = nullptr)
      : prefix_(std::move(prefix)), onLine_(std::move(onLine)) {}
  // Always reports the whole input as written.
  size_t write(const char* data, size_t n);

 private:
  std::mutex mu_;
  std::string prefix_;
  std::function<void(const std::string&)> onLine_;
  std::string buf_;
};

// Logs the overlay-network (100.64.0.0/10) addresses devices can reach the host at.
void logTailnetAddresses(const std::string& listen);

struct tailnetAddr {
  std::string ifname;
  std::string addr;
};
// The lines logTailnetAddresses writes for a given interface list (without the stamp).
std::vector<std::string> tailnetLines(const std::string& listen, const std::vector<tailnetAddr>& addrs);
// True for an IPv4 address text in 100.64.0.0/10 (also written IPv4-mapped, ::ffff:a.b.c.d).
bool inTailnetRange(const std::string& addr, std::string& v4);

// Splits "host:port", "[v6]:port"; false when there is no port separator.
bool splitHostPort(const std::string& hostport, std::string& host, std::string& port);

}  // namespace norvale
