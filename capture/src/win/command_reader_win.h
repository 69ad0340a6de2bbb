// The thread that reads the host's commands from a handle (standard input) on Windows.
#pragma once
#include <windows.h>

#include <atomic>
#include <thread>

#include "control.h"

namespace norvale::capture {

class HandleCommandReader {
 public:
  HandleCommandReader(HANDLE in, ControlState& state);
  ~HandleCommandReader();
  HandleCommandReader(const HandleCommandReader&) = delete;
  HandleCommandReader& operator=(const HandleCommandReader&) = delete;

  void start();
  // Ends the thread (cancelling a read it is blocked in) and waits for it. Idempotent.
  void stop();

 private:
  void run();

  HANDLE in_;
  ControlState& state_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace norvale::capture
