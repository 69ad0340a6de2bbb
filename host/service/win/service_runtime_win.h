// The Windows service's side of the service control manager: the dispatcher, the control
// handler with its status reports, the console-session notices that wake the supervisor,
// and the terminal-session diagnostics.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "service/session_follow.h"

namespace norvale {

// The name of a session-change event code, "EVENT_0x<hex>" for an unknown one.
std::string wtsEventName(uint32_t code);
// The name of a terminal session's state, "state<N>" for an unknown one.
std::string wtsStateName(uint32_t state);
// Whether a session-change event may have moved the console session (console connect and
// disconnect, logon and logoff); the others (remote sessions, lock, unlock) are only logged.
bool wtsEventMovesConsole(uint32_t code);

// One snapshot of every terminal session, each on a line of log after context.
void logWTSSessions(const std::string& context, const std::function<void(const std::string&)>& log);

// What the service does between its start and its stop.
struct serviceWork {
  // Starts the service's tasks (the signalling server, the supervisor); returns at once.
  std::function<void()> start;
  // Ends them; returns when they have ended.
  std::function<void()> stop;
  // The service log, and the supervisor's wake-up on session notices (never waits).
  std::function<void(const std::string&)> log;
  std::function<void()> wake;
  // A control the service does not know (tests use their own codes); may be empty.
  std::function<void(DWORD control)> other;
};

// The console follower of this platform: the console session from
// WTSGetActiveConsoleSessionId (none: ""), session numbers as their decimal text, and the
// sessions logged with logWTSSessions. The broker's three calls and the log are the
// caller's to fill in.
consoleFollower windowsConsoleFollower(const std::function<void(const std::string&)>& log);

// "service run" under the service control manager, as the one service of its own process
// (the dispatcher table and the handler use the empty name): start pending, start, running
// (accepting stop, shutdown and session-change notices), and on stop or shutdown stop
// pending, stop, stopped. Returns "" once the service has stopped, or the error; a process
// that the service control manager did not start gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT's text and notConnected set.
std::string runWindowsService(serviceWork work, bool* notConnected = nullptr);

// The handler's answer to a session-change notice (logged; the supervisor woken for the
// events that can move the console session). Public for the service's tests.
void onSessionChange(const serviceWork& work, uint32_t event, uint32_t session);

}  // namespace norvale
