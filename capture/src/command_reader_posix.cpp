#include "command_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log.h"

namespace norvale::capture {

CommandReader::CommandReader(int fd, ControlState& state) : fd_(fd), state_(state) {}

CommandReader::~CommandReader() { stop(); }

void CommandReader::start() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
}

void CommandReader::stop() {
    if (!thread_.joinable()) return;
    if (wake_[1] >= 0) {
        char b = 1;
        while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
        }
    }
    thread_.join();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void CommandReader::run() {
    std::string pending;
    char buf[4096];
    bool ended = false;
    while (!ended) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int nfds = wake_[0] >= 0 ? 2 : 1;
        int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (nfds == 2 && (fds[1].revents & POLLIN)) return;  // asked to stop: no stop request of our own
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) {
            ended = true;  // a final line without "\n" still counts
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (;;) {
            std::size_t nl = pending.find('\n', start);
            std::string_view line;
            if (nl != std::string::npos) {
                line = std::string_view(pending).substr(start, nl + 1 - start);
                start = nl + 1;
            } else if (ended && start < pending.size()) {
                line = std::string_view(pending).substr(start);
                start = pending.size();
            } else {
                break;
            }
            if (!isValidUtf8(line)) {
                ended = true;
                break;
            }
            std::string diag = applyCommand(line, state_);
            if (!diag.empty()) writeLine(diag);
        }
        pending.erase(0, start);
    }
    state_.stopRequested.store(true);
}

}  // namespace norvale::capture
