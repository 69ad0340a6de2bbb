// The standard-input watcher on Windows: a blocking ReadFile on the handle behind the
// descriptor; close cancels that read (CancelSynchronousIo) until the thread has left it.
#include <windows.h>

#include <io.h>
#include <pthread.h>

#include <atomic>

#include "input_watch.h"

namespace norvale::audio {

namespace {
constexpr DWORD readChunk = 64;
// wake_[0] marks the watcher's thread as finished (1); wake_[1] is unused here.
std::atomic_ref<int> finishedFlag(int (&wake)[2]) { return std::atomic_ref<int>(wake[0]); }
}  // namespace

inputWatcher::inputWatcher(int fd, stopSignal& stop) : stop_(stop) {
  wake_[0] = 0;
  thread_ = std::thread([this, fd] { run(fd); });
}

inputWatcher::~inputWatcher() { close(); }

void inputWatcher::close() {
  if (closing_.exchange(true)) return;
  if (!thread_.joinable()) return;
  HANDLE t = pthread_gethandle(thread_.native_handle());
  // A read that began before closing_ was seen is cancelled; one about to begin is caught by
  // the next round.
  while (finishedFlag(wake_).load() == 0) {
    if (t) CancelSynchronousIo(t);
    Sleep(5);
  }
  thread_.join();
}

void inputWatcher::run(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  char buf[readChunk];
  while (!closing_.load()) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (GetLastError() == ERROR_OPERATION_ABORTED && closing_.load()) break;
      break;  // end of input (the writer closed its end) or a read error
    }
    if (n == 0) break;
  }
  if (!closing_.load()) stop_.raise();
  finishedFlag(wake_).store(1);
}

}  // namespace norvale::audio
