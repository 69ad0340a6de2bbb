#include "service/win/service_runtime_win.h"

#include <windows.h>

#include <wtsapi32.h>

#include <mutex>

#include "app/log.h"
#include "app/log_limit.h"
#include "app/textutil.h"
#include "app/win/wide_text.h"
#include "service/win/session_launcher_win.h"

namespace norvale {

std::string wtsEventName(uint32_t code) {
  static const char* const names[] = {"CONSOLE_CONNECT",   "CONSOLE_DISCONNECT", "REMOTE_CONNECT",
                                      "REMOTE_DISCONNECT", "SESSION_LOGON",      "SESSION_LOGOFF",
                                      "SESSION_LOCK",      "SESSION_UNLOCK",     "SESSION_REMOTE_CONTROL",
                                      "SESSION_CREATE",    "SESSION_TERMINATE"};
  if (code >= 1 && code <= 11) return names[code - 1];
  return sfmt("EVENT_0x%x", code);
}

std::string wtsStateName(uint32_t state) {
  static const char* const names[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                      "idle",   "listen",    "reset",        "down",   "init"};
  if (state <= 9) return names[state];
  return "state" + std::to_string(state);
}

bool wtsEventMovesConsole(uint32_t code) { return code == 1 || code == 2 || code == 5 || code == 6; }

namespace {

std::string wtsQueryStr(DWORD session, WTS_INFO_CLASS cls) {
  wchar_t* buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes) || !buf) return "";
  std::string s = utf8FromWide(buf);
  WTSFreeMemory(buf);
  return s;
}

}  // namespace

void logWTSSessions(const std::string& context, const std::function<void(const std::string&)>& log) {
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    log(sfmt("[diag] %s: WTSEnumerateSessions failed: %s", context.c_str(), winErrorText(GetLastError()).c_str()));
    return;
  }
  const DWORD active = WTSGetActiveConsoleSessionId();
  log(sfmt("[diag] %s: activeConsole=%lu sessions=%lu", context.c_str(), static_cast<unsigned long>(active),
           static_cast<unsigned long>(count)));
  for (DWORD i = 0; i < count; i++) {
    const WTS_SESSION_INFOW& s = list[i];
    log(sfmt("[diag]   id=%lu state=%s winsta=%s user=%s\\%s%s", static_cast<unsigned long>(s.SessionId),
             wtsStateName(s.State).c_str(), quoteStr(utf8FromWide(s.pWinStationName ? s.pWinStationName : L"")).c_str(),
             quoteStr(wtsQueryStr(s.SessionId, WTSDomainName)).c_str(),
             quoteStr(wtsQueryStr(s.SessionId, WTSUserName)).c_str(),
             s.SessionId == active ? " <== activeConsole" : ""));
  }
  WTSFreeMemory(list);
}

consoleFollower windowsConsoleFollower(const std::function<void(const std::string&)>& log) {
  consoleFollower f;
  f.activeSession = [](std::string& active) {
    DWORD s = WTSGetActiveConsoleSessionId();
    active = s == noConsoleSession ? "" : std::to_string(s);
    return std::string();
  };
  f.number = [](const std::string& s) { return static_cast<uint32_t>(std::stoul(s)); };
  f.logSessions = [log](const std::string& context) { logWTSSessions(context, log); };
  f.log = log;
  return f;
}

void onSessionChange(const serviceWork& work, uint32_t event, uint32_t session) {
  const std::string name = wtsEventName(event);
  (void)session;  // the supervisor rereads the console session itself
  // Remote connections and the sessions they create can come from anyone who reaches the
  // machine's remote desktop port: their lines, each with a session list, are limited.
  // What moves the console is a person at it, and is always logged.
  static logLimiter others(std::chrono::seconds(10), 3);
  std::string suffix;
  const bool moves = wtsEventMovesConsole(event);
  if (!moves && !others.allow(name, suffix)) return;
  work.log(sfmt("[diag] session-change %s (event=0x%x)%s", name.c_str(), event, suffix.c_str()));
  logWTSSessions("on " + name, work.log);
  if (moves && work.wake) work.wake();
}

namespace {

// The one service of this process: the dispatcher's thread runs serviceMain, the handler
// runs on the dispatcher's own thread.
struct serviceState {
  std::wstring name;  // empty: the one service of its own process
  serviceWork work;
  SERVICE_STATUS_HANDLE handle = nullptr;  // under mu: the handler may run before it is set
  HANDLE stopped = nullptr;                // set by the handler on stop or shutdown
  std::mutex mu;
  SERVICE_STATUS status{};
};
serviceState* current = nullptr;

void report(serviceState& s, DWORD state, DWORD accepted) {
  SERVICE_STATUS st;
  SERVICE_STATUS_HANDLE h;
  {
    std::lock_guard<std::mutex> l(s.mu);
    h = s.handle;
    s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.status.dwCurrentState = state;
    s.status.dwControlsAccepted = accepted;
    s.status.dwWin32ExitCode = NO_ERROR;
    s.status.dwCheckPoint = 0;
    s.status.dwWaitHint = 0;
    st = s.status;
  }
  if (h) SetServiceStatus(h, &st);
}

DWORD WINAPI control(DWORD code, DWORD eventType, void* eventData, void* context) {
  auto& s = *static_cast<serviceState*>(context);
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(s, SERVICE_STOP_PENDING, 0);
      SetEvent(s.stopped);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      SERVICE_STATUS st;
      SERVICE_STATUS_HANDLE h;
      {
        std::lock_guard<std::mutex> l(s.mu);
        st = s.status;
        h = s.handle;
      }
      // Before the handle is known (the handler may run before its registration returns)
      // there is nothing to report with.
      if (h) SetServiceStatus(h, &st);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_SESSIONCHANGE: {
      DWORD session = eventData ? static_cast<WTSSESSION_NOTIFICATION*>(eventData)->dwSessionId : 0;
      onSessionChange(s.work, eventType, session);
      return NO_ERROR;
    }
    default:
      if (s.work.other) s.work.other(code);
      return NO_ERROR;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  serviceState& s = *current;
  // A service of its own process registers under the empty name: the manager knows which
  // service the process runs.
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(L"", control, &s);
  {
    std::lock_guard<std::mutex> l(s.mu);
    s.handle = h;
  }
  if (!h) {
    s.work.log("RegisterServiceCtrlHandlerEx: " + winErrorText(GetLastError()));
    return;
  }
  report(s, SERVICE_START_PENDING, 0);
  s.work.start();
  report(s, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE);
  WaitForSingleObject(s.stopped, INFINITE);
  s.work.stop();
  report(s, SERVICE_STOPPED, 0);
}

}  // namespace

std::string runWindowsService(serviceWork work, bool* notConnected) {
  if (notConnected) *notConnected = false;
  serviceState s;
  s.work = std::move(work);
  s.stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s.stopped) return lastErrorText("CreateEvent");
  current = &s;
  SERVICE_TABLE_ENTRYW table[] = {{s.name.data(), serviceMain}, {nullptr, nullptr}};
  std::string err;
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    if (notConnected) *notConnected = e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    err = "StartServiceCtrlDispatcher: " + winErrorText(e);
  }
  current = nullptr;
  CloseHandle(s.stopped);
  return err;
}

}  // namespace norvale
