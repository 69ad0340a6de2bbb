#include "test_streams.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "annexb.h"

namespace norvale::capture::test {

std::vector<Bytes> splitAccessUnits(const Bytes& s, Bytes* rest) {
  static const std::uint8_t kEnd[6] = {0, 0, 0, 1, 0x09, 0xF0};
  std::vector<Bytes> units;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 6 <= s.size(); ++i) {
    if (std::equal(kEnd, kEnd + 6, s.begin() + static_cast<std::ptrdiff_t>(i))) {
      units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start),
                         s.begin() + static_cast<std::ptrdiff_t>(i + 6));
      start = i + 6;
      i += 5;
    }
  }
  if (rest) rest->assign(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
  return units;
}

std::vector<int> nalTypes(const Bytes& au) {
  std::vector<int> types;
  forEachNal(au, [&](const NalUnit& n) { types.push_back(au[n.payload] & 0x1F); });
  return types;
}

std::string ltrMetadata(const Bytes& au) {
  std::string text;
  forEachNal(au, [&](const NalUnit& n) {
    if ((au[n.payload] & 0x1F) != 6 || n.end - n.payload < 20) return;
    std::string body(au.begin() + static_cast<std::ptrdiff_t>(n.payload),
                     au.begin() + static_cast<std::ptrdiff_t>(n.end));
    if (body.compare(3, 16, "NorvaleLTRmeta01") != 0) return;
    std::size_t size = static_cast<std::uint8_t>(body[2]);
    text = body.substr(19, size - 16);
  });
  return text;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

CapturedStderr::CapturedStderr() {
  char name[] = "/tmp/norvale-stderr-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return;
  path_ = name;
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

CapturedStderr::~CapturedStderr() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  if (!path_.empty()) unlink(path_.c_str());
}

std::string CapturedStderr::text() const {
  Bytes b = readFile(path_);
  return std::string(b.begin(), b.end());
}

int runCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (output) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norvale::capture::test
