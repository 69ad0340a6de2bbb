#pragma once

#include <atomic>
#include <thread>

#include "stop_signal.h"

namespace norvale::audio {

// Reads and discards a file descriptor (standard input) until end of file or a read
// error, then raises the stop signal. close() ends the watcher early; it is idempotent
// and also run by the destructor.
class inputWatcher {
 public:
  inputWatcher(int fd, stopSignal& stop);
  ~inputWatcher();
  inputWatcher(const inputWatcher&) = delete;
  inputWatcher& operator=(const inputWatcher&) = delete;

  void close();

 private:
  void run(int fd);

  stopSignal& stop_;
  std::atomic<bool> closing_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace norvale::audio
