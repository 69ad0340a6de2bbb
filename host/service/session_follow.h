// Following the console session: the supervisor that moves the worker to whichever session
// is at the console while every device's peer connection stays up. The platforms feed it
// their own session source (logind's seat0, Windows' console session).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "service/session_change.h"

namespace norvale {

struct consoleFollower {
  // The active console session's name, "" when none is attached; "" or the error.
  std::function<std::string(std::string& active)> activeSession;
  // The worker manager's number for a session name.
  std::function<uint32_t(const std::string&)> number;
  // The worker manager's target, whether a live worker runs there, and the broker's move
  // to a new console session.
  std::function<void(uint32_t)> setTarget;
  std::function<bool(uint32_t)> runsIn;
  std::function<void(uint32_t)> changed;
  // The diagnostic snapshot of every session, after a context text, and a log line.
  std::function<void(const std::string&)> logSessions;
  std::function<void(const std::string&)> log;
};

// The first active session becomes the target; each wake-up of changes rereads the active
// session and moves the worker when it differs (or starts one when the unchanged session's
// worker is not running). Returns once changes is closed.
void followConsoleSession(const consoleFollower& f, sessionChangeSignal& changes);

}  // namespace norvale
