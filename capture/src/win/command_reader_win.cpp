#include "win/command_reader_win.h"

#include <pthread.h>

#include <string_view>

#include "log.h"

namespace norvale::capture {

HandleCommandReader::HandleCommandReader(HANDLE in, ControlState& state) : in_(in), state_(state) {}

HandleCommandReader::~HandleCommandReader() { stop(); }

void HandleCommandReader::start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  finished_.store(false);
  thread_ = std::thread([this] { run(); });
}

void HandleCommandReader::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // The thread may be inside ReadFile, or just about to enter it: cancel until it has left.
  HANDLE h = static_cast<HANDLE>(pthread_gethandle(thread_.native_handle()));
  while (!finished_.load()) {
    if (h) CancelSynchronousIo(h);
    Sleep(2);
  }
  thread_.join();
}

void HandleCommandReader::run() {
  CommandStream stream(state_, writeLine);
  char buf[4096];
  for (;;) {
    if (stopping_.load()) break;
    DWORD n = 0;
    if (!ReadFile(in_, buf, sizeof buf, &n, nullptr)) {
      // Cancelled by stop(): leave without a stop request of our own.
      DWORD e = GetLastError();
      if (e == ERROR_OPERATION_ABORTED && stopping_.load()) {
        finished_.store(true);
        return;
      }
      if (e == ERROR_BROKEN_PIPE) stream.finish();  // the host closed its end: the input ended
      break;                                        // any other failure ends it too
    }
    if (n == 0) {
      stream.finish();
      break;
    }
    if (!stream.feed(std::string_view(buf, n))) break;
  }
  if (!stopping_.load()) state_.stopRequested.store(true);
  finished_.store(true);
}

}  // namespace norvale::capture
