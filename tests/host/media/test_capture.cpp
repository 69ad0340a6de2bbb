// A stand-in capture child for tests. It writes access units (each followed by a
// delimiter) to standard output, reads line commands from standard input, and records its
// arguments and every command in the file named by TEST_CAPTURE_LOG.
//
//   --source FILE     replay the access units of an Annex-B file (delimited by AUDs), in a
//                     loop; without it, small synthetic units (an IDR, then P slices)
//   --fps N           units per second (default 30)
//   --ltr-every N     put the LTR metadata SEI "ltr=<k>" into every Nth unit (default 5)
//   --exit-after-ms N exit with status 0 after N ms
//   --audio-fd N      write a 4-byte Opus-like frame every 20 ms to descriptor N
//   --audio-mode M    as an audio child: "frames" (default) or "bad" (a zero length)
// With --list-displays alone it prints one display and exits.
// Commands: "idr" (next unit is a key unit), "ltr-refresh" (next unit carries "refresh"),
// "exit" (exit at once); every command is recorded.
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
std::mutex logMu;
std::string logPath;
void record(const std::string& line) {
  if (logPath.empty()) return;
  std::lock_guard<std::mutex> lk(logMu);
  std::ofstream f(logPath, std::ios::app);
  f << line << "\n";
}
bool writeAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
using bytes = std::vector<uint8_t>;

// Access units of an Annex-B file, cut at delimiters; the delimiters are dropped.
std::vector<bytes> loadUnits(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<bytes> units;
  bytes cur;
  size_t i = 0;
  auto isAUD = [&](size_t at, size_t& len) {
    if (at + 4 <= all.size() && all[at] == 0 && all[at + 1] == 0 && all[at + 2] == 1 && (all[at + 3] & 0x1F) == 9) {
      len = 5;  // start code, header and payload byte
      return true;
    }
    if (at + 5 <= all.size() && all[at] == 0 && all[at + 1] == 0 && all[at + 2] == 0 && all[at + 3] == 1 &&
        (all[at + 4] & 0x1F) == 9) {
      len = 6;
      return true;
    }
    return false;
  };
  while (i < all.size()) {
    size_t len;
    if (isAUD(i, len)) {
      if (!cur.empty()) units.push_back(cur);
      cur.clear();
      i += len;
      continue;
    }
    cur.push_back(all[i++]);
  }
  if (!cur.empty()) units.push_back(cur);
  return units;
}
bool hasIDR(const bytes& u) {
  for (size_t i = 0; i + 3 < u.size(); i++)
    if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1 && (u[i + 3] & 0x1F) == 5) return true;
  return false;
}
bytes sei(const std::string& text) {
  static const char uuid[] = "NorvaleLTRmeta01";
  bytes b = {0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(16 + text.size())};
  for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(uuid[i]));
  for (char c : text) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0x80);
  return b;
}
}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The units are bytes: no newline translation on standard output.
  _setmode(1, _O_BINARY);
#endif
  if (argc == 2 && std::string(argv[1]) == "--list-displays") {
    printf("[{\"index\":0,\"name\":\"Test\",\"width\":640,\"height\":360,\"primary\":true}]\n");
    return 0;
  }
  const char* lp = getenv("TEST_CAPTURE_LOG");
  if (lp) logPath = lp;
  std::string source, audioMode = "frames";
  int fps = 30, ltrEvery = 5, exitAfter = -1, audioFd = -1;
  bool audioChild = false;
  std::string args;
  for (int i = 1; i < argc; i++) args += (i > 1 ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--source")
      source = next();
    else if (a == "--fps")
      fps = std::max(1, atoi(next().c_str()));
    else if (a == "--ltr-every")
      ltrEvery = atoi(next().c_str());
    else if (a == "--exit-after-ms")
      exitAfter = atoi(next().c_str());
    else if (a == "--audio-fd")
      audioFd = atoi(next().c_str());
    else if (a == "--audio-mode")
      audioMode = next(), audioChild = true;
  }
  record("args: " + args);
  fprintf(stderr, "test-capture: started\n");
  fflush(stderr);

  if (audioChild) {
    // An audio child: frames on standard output until standard input closes.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) {}
      exit(0);
    }).detach();
    if (audioMode == "bad") {
      writeAll(1, {0, 0});
      sleep(5);
      return 0;
    }
    for (;;) {
      if (!writeAll(1, {0, 4, 0xF8, 0xFF, 0xFE, 0x00})) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> wantIDR{false}, wantRefresh{false};
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      record("cmd: " + line);
      if (line == "idr")
        wantIDR = true;
      else if (line == "ltr-refresh")
        wantRefresh = true;
      else if (line == "exit")
        exit(0);
    }
  }).detach();
  if (audioFd >= 0)
    std::thread([audioFd] {
      for (;;) {
        if (!writeAll(audioFd, {0, 4, 0xF8, 0xFF, 0xFE, 0x00})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();

  std::vector<bytes> units;
  if (!source.empty()) units = loadUnits(source);
  if (units.empty()) {
    units.push_back({0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0, 0, 0, 1, 0x65, 0x88, 0x84});
    units.push_back({0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03});
  }
  const bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  auto start = std::chrono::steady_clock::now();
  auto frame = std::chrono::nanoseconds(1000000000LL / fps);
  size_t idx = 0;
  uint32_t ltrId = 0;
  for (uint64_t n = 0;; n++) {
    if (exitAfter >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(exitAfter)) return 0;
    if (wantIDR.exchange(false)) {
      // Jump to the next key unit.
      for (size_t k = 1; k <= units.size(); k++)
        if (hasIDR(units[(idx + k) % units.size()])) {
          idx = (idx + k) % units.size();
          break;
        }
    }
    bytes out = units[idx];
    idx = (idx + 1) % units.size();
    if (units.size() == 2 && idx == 1 && n > 0) idx = 1;  // synthetic: one IDR, then P slices
    std::string meta;
    if (ltrEvery > 0 && n % static_cast<uint64_t>(ltrEvery) == 0) meta = "ltr=" + std::to_string(ltrId++);
    if (wantRefresh.exchange(false)) meta += meta.empty() ? "refresh" : " refresh";
    if (!meta.empty()) {
      bytes s = sei(meta);
      out.insert(out.begin(), s.begin(), s.end());
    }
    out.insert(out.end(), aud.begin(), aud.end());
    if (!writeAll(1, out)) return 0;
    std::this_thread::sleep_until(start + frame * static_cast<int64_t>(n + 1));
  }
}
