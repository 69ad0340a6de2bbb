// The service commands ("deskhost service …"), the data directory with its files, the
// persisted agent arguments and the installer's setup options.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/data_dir.h"
#include "app/options.h"

namespace norvale {

inline constexpr const char* serviceDisplayName = "Norvale WebRTC Host";

std::string agentArgsPath();
std::string agentLogPath();
std::string serviceLogPath();

// One line in service.log ("2024-05-01 13:45:07.123456 message"), opened and closed per
// line, and the same message in the ordinary log.
void svcLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One argument per line, joined with line feeds. The file is made 0600 in a 0700
// directory. "" or the error.
[[nodiscard]] std::string saveAgentArgs(const std::vector<std::string>& args);
// Lines of at most 64 KiB, one trailing carriage return stripped, empty lines dropped.
// A missing or unreadable file gives an empty list (noted in service.log).
std::vector<std::string> loadAgentArgs();
// The same from a text (for tests and the loader).
std::vector<std::string> parseAgentArgsText(const std::string& text);

// Owner root, group root, mode 0600 (0700 for a directory). "" or the error.
[[nodiscard]] std::string restrictToAdmins(const std::string& path);

// The broker options of the persisted agent arguments. An unknown flag (and the word after
// it when that is not a flag and the unknown flag had no "=value") is left out and named
// in ignored; any other parse error keeps what was parsed before it.
options agentOptions(const std::vector<std::string>& args, std::vector<std::string>& ignored);

std::vector<std::string> buildAgentArgs(const std::string& capturePath, const std::string& audioPath,
                                        const setupOptions& o);
setupOptions setupOptionsFromAgentArgs(const std::vector<std::string>& args);

// The platform's service manager, as the commands use it. Every call returns "" or the
// error text.
class serviceManager {
 public:
  virtual ~serviceManager() = default;
  [[nodiscard]] virtual std::string installed(bool& yes) = 0;
  // Registers the service with "<exe> service run" (not started).
  [[nodiscard]] virtual std::string create(const std::string& exe) = 0;
  // Unregisters it.
  [[nodiscard]] virtual std::string remove() = 0;
  [[nodiscard]] virtual std::string start() = 0;
  [[nodiscard]] virtual std::string stop() = 0;
  // State number (1 stopped, 2 start-pending, 3 stop-pending, 4 running, 0 unknown) and
  // the main process id (0 when none).
  [[nodiscard]] virtual std::string query(int& state, int& pid) = 0;
  // Restart after failures.
  [[nodiscard]] virtual std::string setRecovery() = 0;
};

// The firewall rule for the host's ports; "" or the error. ensure logs when no rule is
// needed.
class firewall {
 public:
  virtual ~firewall() = default;
  [[nodiscard]] virtual std::string add(const std::string& exe, const setupOptions& o) = 0;
  [[nodiscard]] virtual std::string remove() = 0;
};

// What the commands reach outside the process; the platform fills it, tests put fakes in.
struct serviceEnv {
  std::function<std::unique_ptr<serviceManager>(std::string& err)> connect;
  std::shared_ptr<firewall> fw;
  std::string exe;  // "" when the lookup failed (exeErr says why)
  std::string exeErr;
  std::function<int(const std::vector<std::string>&)> run;  // "service run"
  // "" when the session users can run the installed programs, else the one line that
  // says who cannot and why (not set: not checked).
  std::function<std::string(const std::vector<std::string>&)> sessionUsersCanRun;
  std::chrono::milliseconds pollEvery{250};
  std::chrono::milliseconds stopWait{500};
  std::chrono::milliseconds stateWait{20000};  // setup and remove wait this long for a state
};

// The state's name for status ("" for an unknown state).
std::string serviceStateName(int state);

// Polls until the state is reached; "" or the error.
[[nodiscard]] std::string waitServiceState(serviceManager& m, int state, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds every);

// "deskhost service <args…>" with args after "service": the exit status. out and err
// receive what the command prints.
int serviceCommand(const std::vector<std::string>& args, serviceEnv& env, std::string& out, std::string& err);

}  // namespace norvale
