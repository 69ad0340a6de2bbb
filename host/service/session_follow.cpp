#include "service/session_follow.h"

namespace norvale {

void followConsoleSession(const consoleFollower& f, sessionChangeSignal& changes) {
  std::string a;
  if (std::string e = f.activeSession(a); !e.empty()) f.log("[diag] initial session: " + e);
  if (!a.empty()) f.setTarget(f.number(a));
  f.logSessions("broker supervise: initial console session " + a);
  while (changes.wait()) {
    std::string now;
    if (std::string e = f.activeSession(now); !e.empty()) {
      f.log("[diag] session-change: " + e + "; keeping worker");
      continue;
    }
    if (now.empty()) {
      f.log("[diag] session-change: no active console session yet; waiting for it to settle");
      continue;
    }
    if (now == a) {
      if (f.runsIn(f.number(now))) {
        f.log("[diag] session-change but console session unchanged (" + a + "); keeping worker (peer stays up)");
        continue;
      }
      // A session not reached yet (its launch failed or was given up): any change tries again.
      f.log("[diag] session-change: console session " + a + " unchanged, its worker not running; starting one");
      f.changed(f.number(now));
      continue;
    }
    f.log("active console session " + a + "\u2192" + now +
          " \u2192 relaunch worker in new session (PeerConnection stays up, no reconnect)");
    f.logSessions("console session " + a + "\u2192" + now);
    f.changed(f.number(now));
    a = now;
  }
}

}  // namespace norvale
