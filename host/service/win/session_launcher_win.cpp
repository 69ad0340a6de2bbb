#include "service/win/session_launcher_win.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <cwctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/win/process_win.h"
#include "app/win/wide_text.h"

namespace norvale {

namespace {

constexpr const char* winlogonMissing = "winlogon.exe not found in session ";

// Handles of one launch, closed unless handed on.
struct ownedHandle {
  HANDLE h = nullptr;
  ownedHandle() = default;
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE r = h;
    h = nullptr;
    return r;
  }
};

// A pipe whose worker end is inheritable and whose broker end is not.
std::string workerPipe(ownedHandle& read, ownedHandle& write, DWORD size, bool brokerReads, const char* name) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&read.h, &write.h, &inherit, size)) return lastErrorText(std::string(name) + " pipe");
  if (!SetHandleInformation(brokerReads ? read.h : write.h, HANDLE_FLAG_INHERIT, 0))
    return lastErrorText(std::string(name) + " SetHandleInformation");
  return "";
}

// A descriptor that owns the handle (closed with the descriptor).
int descriptorOf(HANDLE h, int flags) { return _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY); }

// The process of one launched worker; kill never touches a released handle.
struct workerChild {
  std::mutex mu;
  HANDLE process = nullptr;
  ~workerChild() { reap(); }
  void kill() {
    std::lock_guard<std::mutex> l(mu);
    if (process) TerminateProcess(process, 1);
  }
  void reap() {
    HANDLE h;
    {
      std::lock_guard<std::mutex> l(mu);
      h = process;
    }
    if (!h) return;
    WaitForSingleObject(h, INFINITE);
    std::lock_guard<std::mutex> l(mu);
    if (process) CloseHandle(process);
    process = nullptr;
  }
};

}  // namespace

std::wstring workerCommandLine(const std::string& exe, const std::vector<std::string>& args, uint64_t audioHandle) {
  std::vector<std::string> argv{exe, "worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--audio-out-handle");
  argv.push_back(std::to_string(audioHandle));
  return windowsCommandLine(argv);
}

std::vector<std::string> environmentBlockEntries(const wchar_t* block) {
  std::vector<std::string> out;
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(utf8FromWide(p));
  return out;
}

std::string processSessionId(DWORD pid, DWORD& session) {
  if (!ProcessIdToSessionId(pid, &session)) return lastErrorText("ProcessIdToSessionId");
  return "";
}

std::string findWinlogonPid(DWORD session, DWORD& pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return lastErrorText("CreateToolhelp32Snapshot");
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e)) {
    std::wstring name = e.szExeFile;
    for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
    DWORD s = 0;
    if (name != L"winlogon.exe" || !processSessionId(e.th32ProcessID, s).empty() || s != session) continue;
    pid = e.th32ProcessID;
    found = true;
  }
  CloseHandle(snap);
  if (!found) return winlogonMissing + std::to_string(session);
  return "";
}

std::string sessionPrimaryToken(DWORD session, HANDLE& token) {
  token = nullptr;
  DWORD pid = 0;
  if (std::string e = findWinlogonPid(session, pid); !e.empty()) return e;
  ownedHandle proc, own;
  proc.h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  if (!proc.h) proc.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc.h) return lastErrorText("OpenProcess winlogon");
  // Assign primary, duplicate, query, adjust default and adjust session id.
  if (!OpenProcessToken(proc.h, 0x018B, &own.h)) return lastErrorText("OpenProcessToken winlogon");
  if (!DuplicateTokenEx(own.h, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &token)) {
    token = nullptr;
    return lastErrorText("DuplicateTokenEx");
  }
  return "";
}

std::shared_ptr<workerProc> launchWorkerWithToken(HANDLE token, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(wideFromUtf8(logPath)).parent_path();
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) {
    err = "create " + utf8FromWide(dir.wstring()) + ": " + ec.message();
    return nullptr;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ownedHandle log;
  log.h = CreateFileW(wideFromUtf8(logPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log.h == INVALID_HANDLE_VALUE) {
    log.h = nullptr;
    err = lastErrorText("open worker log");
    return nullptr;
  }
  ownedHandle inR, inW, outR, outW, audioR, audioW;
  if (std::string e = workerPipe(inR, inW, 0, false, "stdin"); !e.empty()) {
    err = e;
    return nullptr;
  }
  if (std::string e = workerPipe(outR, outW, workerStdoutPipeBytes, true, "stdout"); !e.empty()) {
    err = e;
    return nullptr;
  }
  if (std::string e = workerPipe(audioR, audioW, workerAudioPipeBytes, true, "audio"); !e.empty()) {
    err = e;
    return nullptr;
  }
  void* env = nullptr;
  if (!CreateEnvironmentBlock(&env, token, FALSE)) {
    err = lastErrorText("CreateEnvironmentBlock");
    return nullptr;
  }
  workerChildHandles ends{inR.h, outW.h, log.h, audioW.h};
  handleListAttribute attrs(ends.list());
  if (!attrs.get()) {
    err = attrs.error();
    DestroyEnvironmentBlock(env);
    return nullptr;
  }
  std::wstring desktop = workerDesktop;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.lpDesktop = desktop.data();
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = ends.in;
  si.StartupInfo.hStdOutput = ends.out;
  si.StartupInfo.hStdError = ends.log;
  si.lpAttributeList = attrs.get();
  std::wstring app = wideFromUtf8(exe);
  std::wstring cmd = workerCommandLine(exe, args, reinterpret_cast<uint64_t>(ends.audio));
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           workerCreationFlags | EXTENDED_STARTUPINFO_PRESENT, env, nullptr, &si.StartupInfo, &pi);
  DWORD createErr = GetLastError();
  DestroyEnvironmentBlock(env);
  // The worker's ends are the worker's now (or nobody's).
  for (ownedHandle* h : {&inR, &outW, &audioW, &log}) h->reset();
  if (!ok) {
    err = "CreateProcessAsUser worker: " + winErrorText(createErr);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  auto child = std::make_shared<workerChild>();
  child->process = pi.hProcess;
  // The pipe ends become descriptors that own them, which the worker handle's reader and
  // writer close. Should one not be had, the worker (already running) goes again.
  ownedHandle* brokerEnds[3] = {&inW, &outR, &audioR};
  const int flags[3] = {0, _O_RDONLY, _O_RDONLY};
  int fds[3] = {-1, -1, -1};
  for (int i = 0; i < 3; i++) {
    fds[i] = descriptorOf(brokerEnds[i]->h, flags[i]);
    if (fds[i] < 0) {
      for (int j = 0; j < i; j++) _close(fds[j]);
      child->kill();
      child->reap();
      err = "worker pipe descriptor: no descriptor left for a pipe end";
      return nullptr;
    }
    brokerEnds[i]->release();
  }
  logLine(sfmt("norvale-broker: worker pid %lu started", static_cast<unsigned long>(pi.dwProcessId)));
  return std::make_shared<workerProc>(
      fds[0], fds[1], fds[2], [child] { child->kill(); }, [child] { child->reap(); });
}

std::shared_ptr<workerProc> launchWorkerInSession(DWORD session, const std::string& exe,
                                                  const std::vector<std::string>& args, const std::string& logPath,
                                                  std::string& err, const tokenSource& tokens, int attempts,
                                                  std::chrono::milliseconds wait) {
  HANDLE token = nullptr;
  std::string last;
  for (int i = 0; i < attempts; i++) {
    last = tokens(session, token);
    if (last.empty()) break;
    token = nullptr;
    // Only a session whose winlogon has not started yet may give its token a moment later;
    // a refusal stays a refusal.
    if (!last.starts_with(winlogonMissing)) break;
    std::this_thread::sleep_for(wait);
  }
  if (!token) {
    err = "session " + std::to_string(session) + " token: " + last;
    return nullptr;
  }
  auto w = launchWorkerWithToken(token, exe, args, logPath, err);
  CloseHandle(token);
  return w;
}

sessionWorkerLauncher::sessionWorkerLauncher(std::string exe, std::vector<std::string> workerArgs, std::string logPath,
                                             std::function<void(const std::string&)> note)
    : exe_(std::move(exe)), workerArgs_(std::move(workerArgs)), logPath_(std::move(logPath)), note_(std::move(note)) {}

std::shared_ptr<workerProc> sessionWorkerLauncher::launch(uint32_t target, std::string& err) {
  DWORD session = target;
  if (session == 0 || session == noConsoleSession) session = activeSession();
  if (session == noConsoleSession) {
    err = "no active console session";
    return nullptr;
  }
  if (note_) note_("launching worker in session " + std::to_string(session));
  auto w = launchWorkerInSession(session, exe_, workerArgs_, logPath_, err, tokens, tokenAttempts, tokenWait);
  if (w) w->setSession(std::to_string(session));
  return w;
}

bool sessionWorkerLauncher::mayWorkLater(const std::string& err) const {
  // A session just created (its winlogon not started) or none active yet; not a token
  // that was refused, nor a process that could not start.
  return err == "no active console session" ||
         (err.starts_with("session ") && err.find(std::string(" token: ") + winlogonMissing) != std::string::npos);
}

}  // namespace norvale
