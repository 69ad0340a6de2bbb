// Helpers for tests that read norvale-capture's output stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvale::capture::test {

using Bytes = std::vector<std::uint8_t>;

// Cuts a stream at the closing delimiters 00 00 00 01 09 F0; the delimiter is
// kept at the end of each unit. A trailing incomplete unit stays in `rest`.
std::vector<Bytes> splitAccessUnits(const Bytes& stream, Bytes* rest = nullptr);
// NAL unit types of an access unit, in order.
std::vector<int> nalTypes(const Bytes& au);
// The text of the LTR metadata SEI, or empty.
std::string ltrMetadata(const Bytes& au);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& data);
// Sends this process's standard error to a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string text() const;

 private:
  std::string path_;
  int saved_ = -1;
};

// Runs a shell command; returns its exit status and fills output with stdout+stderr.
int runCommand(const std::string& command, std::string* output);

}  // namespace norvale::capture::test
