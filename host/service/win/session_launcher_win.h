// The service's worker launcher on Windows: "deskhost worker" started in a console session
// with the token of that session's winlogon.exe, on the interactive desktop, with its three
// pipes and its log passed through a handle list.
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/worker_manager.h"

namespace norvale {

// The session WTSGetActiveConsoleSessionId names when no session is at the console.
inline constexpr uint32_t noConsoleSession = 0xFFFFFFFF;

// Sizes the system is asked to give the worker's output and audio pipes.
inline constexpr DWORD workerStdoutPipeBytes = 0x80000;
inline constexpr DWORD workerAudioPipeBytes = 0x20000;
// CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP.
inline constexpr DWORD workerCreationFlags = 0x08000600;
inline constexpr const wchar_t* workerDesktop = L"winsta0\\default";

// "<exe> worker <args…> --audio-out-handle <audio>", each word quoted as the C runtime
// splits it back.
std::wstring workerCommandLine(const std::string& exe, const std::vector<std::string>& args, uint64_t audioHandle);

// The names and values of an environment block (NAME=value strings ended by an empty one).
std::vector<std::string> environmentBlockEntries(const wchar_t* block);

// The handles a worker inherits, in the order of the handle list: standard input, standard
// output, the log (standard error) and the audio pipe.
struct workerChildHandles {
  HANDLE in = nullptr, out = nullptr, log = nullptr, audio = nullptr;
  std::vector<HANDLE> list() const { return {in, out, log, audio}; }
};

// The session of a process (ProcessIdToSessionId); "" or the error.
std::string processSessionId(DWORD pid, DWORD& session);
// The first winlogon.exe of the session in a process snapshot; "" or the error.
std::string findWinlogonPid(DWORD session, DWORD& pid);
// A primary token of the session's winlogon.exe, for the caller to close; "" or the error.
std::string sessionPrimaryToken(DWORD session, HANDLE& token);

// How a launch gets its token (tests give their own process's).
using tokenSource = std::function<std::string(DWORD session, HANDLE& token)>;

// Starts the worker with a primary token: the log (its directory made first) opened for
// appending as its standard error, the environment built for the token alone, the desktop
// winsta0\default, hidden. The token stays the caller's. nullptr and err on failure; no
// handle is left open on any failure.
std::shared_ptr<workerProc> launchWorkerWithToken(HANDLE token, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err);

// The token of the session (attempts tries, wait apart: right after a logon winlogon.exe
// may not be there yet), then launchWorkerWithToken.
std::shared_ptr<workerProc> launchWorkerInSession(DWORD session, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err, const tokenSource& tokens = sessionPrimaryToken,
                                                  int attempts = 20,
                                                  std::chrono::milliseconds wait = std::chrono::milliseconds(250));

class sessionWorkerLauncher : public workerLauncher {
 public:
  // note: where the launcher's lines go (the service log).
  sessionWorkerLauncher(std::string exe, std::vector<std::string> workerArgs, std::string logPath,
                        std::function<void(const std::string&)> note);
  // Session 0 or none: the active console session.
  std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) override;
  // No console session yet, or no token for it yet.
  bool mayWorkLater(const std::string& err) const override;

  // For tests: the console session and the token source.
  std::function<DWORD()> activeSession = [] { return WTSGetActiveConsoleSessionId(); };
  tokenSource tokens = sessionPrimaryToken;
  int tokenAttempts = 20;
  std::chrono::milliseconds tokenWait{250};

 private:
  std::string exe_;
  std::vector<std::string> workerArgs_;
  std::string logPath_;
  std::function<void(const std::string&)> note_;
};

}  // namespace norvale
