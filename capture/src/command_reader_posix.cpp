#include "command_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "log.h"

namespace norvale::capture {

CommandReader::CommandReader(int fd, ControlState& state) : fd_(fd), state_(state) {}

CommandReader::~CommandReader() { stop(); }

void CommandReader::start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  thread_ = std::thread([this] { run(); });
}

void CommandReader::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  if (wake_[1] >= 0) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {}
  }
  thread_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void CommandReader::run() {
  // Without a wake-up pipe, poll wakes up this often to look at stopping_.
  constexpr int kFallbackPollMs = 100;
  CommandStream stream(state_, writeLine);
  char buf[4096];
  for (;;) {
    if (stopping_.load()) return;  // asked to stop: no stop request of our own
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const bool haveWake = wake_[0] >= 0;
    int r = ::poll(fds, haveWake ? 2 : 1, haveWake ? -1 : kFallbackPollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0 || (haveWake && (fds[1].revents & POLLIN))) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      stream.finish();
      break;
    }
    if (!stream.feed(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  state_.stopRequested.store(true);
}

}  // namespace norvale::capture
