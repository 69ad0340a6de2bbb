// The service's worker launcher: "deskhost worker" started for a logind session, as the
// session's user, on the session's display.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/worker_manager.h"
#include "service/session_linux.h"

namespace norvale {

// What a launch needs to know about a session.
struct sessionTarget {
  std::string id;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user;
  std::string home;
  std::string display;
  std::vector<std::string> env;  // NAME=value for the worker
};

// Where a session's environment is looked for beyond its leader (tests point them elsewhere).
struct sessionPlaces {
  std::string proc = "/proc";
  std::string runtimeBase = "/run/user";  // XDG_RUNTIME_DIR is <runtimeBase>/<uid>
  std::string xauthCopyDir = "/tmp";      // for the X server's cookie when the session has no runtime folder
};

// The session's display, user and environment: logind's Display first, else DISPLAY from
// the session leader's environment. XAUTHORITY, XDG_RUNTIME_DIR, the PulseAudio and
// session-bus addresses and LANG come from the leader's environment; what it lacks (a
// display manager's helper or login often has none of them) from the session's other
// processes, then from where display managers put them: <runtimeBase>/<uid> with its
// pulse/native and bus sockets, gdm/Xauthority there, ~/.Xauthority; last, the X server's
// own "-auth" file, copied for the session's user. "" or the error.
[[nodiscard]] std::string resolveSessionTarget(const logindSession& s, sessionTarget& out,
                                               const sessionPlaces& places = {});
// Values of the given names in a /proc/<pid>/environ text.
std::vector<std::string> pickEnviron(const std::string& environ, const std::vector<std::string>& names);
// True when an X server accepts connections for a local display (":N" or ":N.S").
bool localDisplayUp(const std::string& display);

// Whether the users a session may belong to can run each of the programs: execute
// permission on the file and search permission on every folder above it, by the owner,
// group and other bits. users: the ids to check; empty for nobody and every account with
// an id of 1000 or more. "" or one line naming the user, the program and what stops them.
std::string sessionUsersCanRun(const std::vector<std::string>& paths, const std::vector<uid_t>& users = {});

class sessionWorkerLauncher : public workerLauncher {
 public:
  sessionWorkerLauncher(std::string exe, std::vector<std::string> workerArgs, std::string logPath,
                        std::shared_ptr<sessionNumbers> numbers);
  std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) override;
  // No active session yet, or the session's display not up yet (a slow login).
  bool mayWorkLater(const std::string& err) const override;

  // Between attempts while the session's display is not up (20 attempts in all).
  std::chrono::milliseconds retryEvery{250};

 private:
  std::string exe_;
  std::vector<std::string> workerArgs_;
  std::string logPath_;
  std::shared_ptr<sessionNumbers> numbers_;
};

// Starts "<exe> worker <args…> --audio-out-handle 3" with the three pipes, standard error
// appended to logPath, as the target's user. nullptr and err on failure.
std::shared_ptr<workerProc> launchWorkerInSession(const sessionTarget& t, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err);

}  // namespace norvale
