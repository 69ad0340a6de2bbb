// The thread that reads host commands from a file descriptor (standard input).
#pragma once

#include <atomic>
#include <thread>

#include "control.h"

namespace norvale::capture {

class CommandReader {
 public:
  CommandReader(int fd, ControlState& state);
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  void start();
  // Ends the thread (also when it is blocked reading) and waits for it. Idempotent.
  void stop();

 private:
  void run();

  int fd_;
  ControlState& state_;
  int wake_[2] = {-1, -1};
  // Raised by stop(); without a wake-up pipe the thread sees it at its next poll timeout.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace norvale::capture
