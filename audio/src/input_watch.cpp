#include "input_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace norvale::audio {

namespace {
constexpr std::size_t readChunk = 64;
// Only used when no wake pipe could be made: how often the watcher looks at closing_.
constexpr int fallbackPollMs = 50;
}  // namespace

inputWatcher::inputWatcher(int fd, stopSignal& stop) : stop_(stop) {
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this, fd] { run(fd); });
}

inputWatcher::~inputWatcher() {
  close();
  for (int& f : wake_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
}

void inputWatcher::close() {
  if (closing_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {}
  }
  if (thread_.joinable()) thread_.join();
}

void inputWatcher::run(int fd) {
  const bool haveWake = wake_[0] >= 0;
  char buf[readChunk];
  while (!closing_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, haveWake ? 2 : 1, haveWake ? -1 : fallbackPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (haveWake && fds[1].revents != 0) return;  // closed by the owner
    if (fds[0].revents & POLLNVAL) break;
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) continue;
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of file or read error
  }
  if (!closing_.load()) stop_.raise();
}

}  // namespace norvale::audio
