// A stand-in worker for the broker's tests, started as "<exe> worker <options…>". It
// speaks the frame format on standard input and output (written out here by hand, apart
// from the host's own frame code).
//
//   (default)          echo every frame back with its type; exit 0 on BYE or end of input
//   --stall-ms N       read nothing for N ms, then discard input until its end (recorded
//                      with the byte count); then stay until killed
//   --exit-now         exit with status 3 at once
//   --crash-after N    exit with status 70 after reading N frames (BYE included)
//   --spam-ms N        every N ms write a cursor frame carrying the process id, until
//                      killed (BYE and the end of input are ignored)
//   --garbage          write a header announcing more than 16 MiB, then stay until killed
//   --child            start "sleep 600" (its output to /dev/null) as a child first, as
//                      the real worker starts its capture and audio (recorded: child <pid>)
//   --record FILE      append "<pid> <event>" lines: start, frame <type> <length>, bye,
//                      eof [bytes]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string recordPath;
std::mutex outMu;

void record(const std::string& event) {
  if (recordPath.empty()) return;
  std::ofstream f(recordPath, std::ios::app);
  f << getpid() << " " << event << "\n";
}

bool readFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(0, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool writeFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b{type};
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
  b.insert(b.end(), payload.begin(), payload.end());
  std::lock_guard<std::mutex> lk(outMu);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(1, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Stays until killed, or until nobody reads the output any more (a test that crashed
// leaves no worker behind).
[[noreturn]] void lingerForever() {
  for (;;) {
    pollfd p{1, 0, 0};
    if (poll(&p, 1, -1) > 0 && (p.revents & (POLLERR | POLLHUP))) _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int stallMs = -1, crashAfter = -1, spamMs = -1;
  bool exitNow = false, garbage = false, child = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--stall-ms")
      stallMs = std::atoi(next().c_str());
    else if (a == "--exit-now")
      exitNow = true;
    else if (a == "--garbage")
      garbage = true;
    else if (a == "--child")
      child = true;
    else if (a == "--crash-after")
      crashAfter = std::atoi(next().c_str());
    else if (a == "--spam-ms")
      spamMs = std::atoi(next().c_str());
    else if (a == "--record")
      recordPath = next();
  }
  record("start");
  if (child) {
    pid_t c = fork();
    if (c == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    record("child " + std::to_string(c));
  }
  if (exitNow) return 3;
  if (garbage) {
    const uint8_t hdr[5] = {1, 0x01, 0, 0, 0x01};
    if (::write(1, hdr, sizeof hdr) != sizeof hdr) return 1;
    lingerForever();
  }
  if (stallMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    char buf[65536];
    size_t total = 0;
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    record("eof " + std::to_string(total));
    lingerForever();
  }
  if (spamMs >= 0) {
    std::thread([spamMs] {
      std::string id = std::to_string(getpid());
      std::vector<uint8_t> payload(id.begin(), id.end());
      while (writeFrame(3, payload)) std::this_thread::sleep_for(std::chrono::milliseconds(spamMs));
      _exit(0);  // nobody reads any more
    }).detach();
  }
  int frames = 0;
  for (;;) {
    uint8_t hdr[5];
    if (!readFull(hdr, 5)) {
      record("eof");
      break;
    }
    uint32_t len = 0;
    for (int i = 0; i < 4; i++) len |= static_cast<uint32_t>(hdr[1 + i]) << (8 * i);
    std::vector<uint8_t> payload(len);
    if (len > 0 && !readFull(payload.data(), len)) {
      record("eof");
      break;
    }
    record("frame " + std::to_string(hdr[0]) + " " + std::to_string(len));
    if (crashAfter >= 0 && ++frames >= crashAfter) _exit(70);
    if (hdr[0] == 22) {
      record("bye");
      break;
    }
    if (spamMs < 0) writeFrame(hdr[0], payload);
  }
  if (spamMs >= 0) lingerForever();
  return 0;
}
