// Child processes on Windows: CreateProcessW with exactly the handles the child needs
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), anonymous pipes wrapped as C runtime descriptors so
// the interface stays the one of app/process.h, TerminateProcess for kill. The stop signals
// are the console's control events.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "app/process.h"
#include "app/textutil.h"
#include "app/win/process_win.h"
#include "app/win/wide_text.h"

namespace norvale {

namespace {

HANDLE osHandle(int fd) { return fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE; }

std::atomic<HANDLE> stopEvent{nullptr};
std::atomic<int> stopSig{0};

HANDLE theStopEvent() {
  HANDLE h = stopEvent.load();
  if (h) return h;
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent.compare_exchange_strong(h, made)) return made;
  CloseHandle(made);
  return h;
}

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stopSig = 2;  // SIGINT
      break;
    default:
      stopSig = 15;  // SIGTERM: the console closes, the user logs off or the system shuts down
  }
  SetEvent(theStopEvent());
  return TRUE;
}

const char* const closedText = "write |1: file already closed";

}  // namespace

std::wstring windowsCommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += L' ';
    std::wstring a = wideFromUtf8(argv[i]);
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += a;
      continue;
    }
    line += L'"';
    size_t slashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        slashes++;
        continue;
      }
      if (c == L'"')
        line.append(slashes * 2 + 1, L'\\');
      else
        line.append(slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

uint64_t inheritedHandleValue(int fd) { return reinterpret_cast<uint64_t>(osHandle(fd)); }

int adoptInheritedHandle(uint64_t value) {
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  DWORD flags = 0;
  if (value == 0 || !GetHandleInformation(h, &flags)) return -1;
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
}

void blockStopSignals() {
  theStopEvent();
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void raiseStopSignal() {
  stopSig = 15;
  SetEvent(theStopEvent());
}

int waitStopSignal() {
  WaitForSingleObject(theStopEvent(), INFINITE);
  return stopSig.load();
}

pipeWriter::~pipeWriter() { close(); }

std::string pipeWriter::write(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (fd_ < 0 || closing_) return closedText;
  DWORD n = 0;
  if (!WriteFile(osHandle(fd_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
    return "write |1: " + winErrorText(GetLastError());
  if (n != text.size()) return "short write";
  return "";
}

std::string pipeWriter::writeAll(const uint8_t* data, size_t n) {
  HANDLE h, self = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0 || closing_) return closedText;
    h = osHandle(fd_);
    // A write into a full pipe blocks; close cancels it through this thread's handle.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      return "DuplicateHandle: " + winErrorText(GetLastError());
    writers_.push_back(self);
    users_++;
  }
  std::string err;
  size_t off = 0;
  while (off < n) {
    DWORD w = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - off, 1u << 20));
    if (!WriteFile(h, data + off, chunk, &w, nullptr)) {
      DWORD e = GetLastError();
      err = e == ERROR_OPERATION_ABORTED ? closedText : "write |1: " + winErrorText(e);
      break;
    }
    off += w;
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = writers_.begin(); it != writers_.end(); ++it)
    if (*it == self) {
      writers_.erase(it);
      break;
    }
  CloseHandle(self);
  if (err.empty() && closing_ && off < n) err = closedText;
  if (--users_ == 0 && closing_ && fd_ >= 0) {
    _close(fd_);
    fd_ = -1;
  }
  return err;
}

void pipeWriter::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closing_ = true;
  if (users_ > 0) {
    // The last writer releases the descriptor once its cancelled write has returned.
    for (void* t : writers_) CancelSynchronousIo(t);
    return;
  }
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

pipeReader::~pipeReader() {
  if (fd_ >= 0) _close(fd_);
}

long pipeReader::read(uint8_t* buf, size_t n, std::string& err) { return readFd(fd_, buf, n, err); }

long readFd(int fd, uint8_t* buf, size_t n, std::string& err) {
  DWORD got = 0;
  if (ReadFile(osHandle(fd), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr))
    return static_cast<long>(got);
  DWORD e = GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer has gone: end of stream
  err = "read |0: " + winErrorText(e);
  return -1;
}

std::string writeAllFd(int fd, const uint8_t* data, size_t n) {
  HANDLE h = osHandle(fd);
  size_t off = 0;
  while (off < n) {
    DWORD w = 0;
    if (!WriteFile(h, data + off, static_cast<DWORD>(std::min<size_t>(n - off, 1u << 20)), &w, nullptr))
      return "write |1: " + winErrorText(GetLastError());
    off += w;
  }
  return "";
}

std::unique_ptr<childProcess> childProcess::start(const std::vector<std::string>& argv, const spawnOptions& o,
                                                  std::string& err) {
  if (argv.empty()) {
    err = "no program";
    return nullptr;
  }
  // Child ends inheritable, our ends not; only the handle list reaches the child.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inR = nullptr, inW = nullptr, outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
  HANDLE nulIn = nullptr, nulOut = nullptr, errDup = nullptr;
  auto closeAll = [&] {
    for (HANDLE h : {inR, inW, outR, outW, errR, errW, nulIn, nulOut, errDup})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  auto pipeFail = [&](const char* what) {
    err = std::string(what) + ": " + winErrorText(GetLastError());
    closeAll();
    return nullptr;
  };
  DWORD outSize = o.stdoutPipeBytes > 0 ? static_cast<DWORD>(o.stdoutPipeBytes) : 0;
  if (o.pipeStdin) {
    if (!CreatePipe(&inR, &inW, &inherit, 0)) return pipeFail("pipe");
    SetHandleInformation(inW, HANDLE_FLAG_INHERIT, 0);
  } else {
    nulIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nulIn == INVALID_HANDLE_VALUE) return pipeFail("open NUL");
  }
  if (o.pipeStdout) {
    if (!CreatePipe(&outR, &outW, &inherit, outSize)) return pipeFail("pipe");
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  } else {
    nulOut =
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (nulOut == INVALID_HANDLE_VALUE) return pipeFail("open NUL");
  }
  if (o.inheritStderr) {
    HANDLE mine = GetStdHandle(STD_ERROR_HANDLE);
    if (mine && mine != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &errDup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      errDup = nullptr;
  } else {
    if (!CreatePipe(&errR, &errW, &inherit, 0)) return pipeFail("pipe");
    SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE childIn = o.pipeStdin ? inR : nulIn;
  HANDLE childOut = o.pipeStdout ? outW : nulOut;
  HANDLE childErr = o.inheritStderr ? errDup : errW;
  std::vector<HANDLE> list = {childIn, childOut};
  if (childErr) list.push_back(childErr);
  HANDLE extra = nullptr;
  if (o.extraFd >= 0) {
    extra = osHandle(o.extraFd);
    if (extra == INVALID_HANDLE_VALUE || !SetHandleInformation(extra, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      err = "extra handle: " + winErrorText(GetLastError());
      closeAll();
      return nullptr;
    }
    list.push_back(extra);
  }
  handleListAttribute attrs(std::move(list));
  if (!attrs.get()) {
    err = attrs.error();
    closeAll();
    return nullptr;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs.get();
  std::wstring cmd = windowsCommandLine(argv);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD createErr = GetLastError();
  // The extra handle goes back to not inherited, so later children do not get it.
  if (extra) SetHandleInformation(extra, HANDLE_FLAG_INHERIT, 0);
  if (!ok) {
    err = "exec: " + quoteStr(argv[0]) + ": " + winErrorText(createErr);
    closeAll();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  // The child's ends are the child's now.
  for (HANDLE* h : {&inR, &outW, &errW, &nulIn, &nulOut, &errDup}) {
    if (*h && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
    *h = nullptr;
  }
  std::unique_ptr<childProcess> c(new childProcess());
  c->pid_ = static_cast<int>(pi.dwProcessId);
  c->process_ = pi.hProcess;
  if (o.pipeStdin) c->stdin_ = std::make_shared<pipeWriter>(_open_osfhandle(reinterpret_cast<intptr_t>(inW), 0));
  if (o.pipeStdout) c->stdout_ = _open_osfhandle(reinterpret_cast<intptr_t>(outR), _O_RDONLY | _O_BINARY);
  if (o.inheritStderr) return c;
  std::shared_ptr<prefixLogger> sink = o.stderrTo;
  c->stderrTask_ = std::thread([errR, sink] {
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(errR, buf, sizeof buf, &n, nullptr) || n == 0) break;
      if (sink) sink->write(buf, n);
    }
    CloseHandle(errR);
  });
  return c;
}

childProcess::~childProcess() {
  kill();
  wait();
  if (stdout_ >= 0) _close(stdout_);
  if (stdin_) stdin_->close();
  if (process_) CloseHandle(process_);
}

long childProcess::readStdout(uint8_t* buf, size_t n, std::string& err) { return readFd(stdout_, buf, n, err); }

void childProcess::kill() {
  std::lock_guard<std::mutex> lk(mu_);
  // The exit code of a killed child is 137 (128 + the POSIX kill signal), which wait reports
  // as killed.
  if (!reaped_ && process_) TerminateProcess(process_, 137);
}

std::string childProcess::finish(std::chrono::milliseconds grace) {
  if (stdin_) stdin_->close();
  if (process_) WaitForSingleObject(process_, static_cast<DWORD>(grace.count()));
  if (!exited()) kill();
  return wait();
}

std::string childProcess::wait() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (reaped_) return status_;
  }
  WaitForSingleObject(process_, INFINITE);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reaped_) {
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      reaped_ = true;
      if (code == 137)
        status_ = "signal: killed";
      else
        status_ = code == 0 ? "" : "exit status " + std::to_string(code);
    }
  }
  if (stderrTask_.joinable()) stderrTask_.join();
  return status_;
}

bool childProcess::exited() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return true;
  return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
}

bool runCollect(const std::vector<std::string>& argv, size_t maxBytes, std::chrono::milliseconds timeout,
                std::string& out, std::string& err, std::shared_ptr<prefixLogger> stderrTo) {
  out.clear();
  spawnOptions o;
  o.pipeStdin = false;
  o.stderrTo = std::move(stderrTo);
  auto c = childProcess::start(argv, o, err);
  if (!c) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Anonymous pipes have no timed read: a reader thread collects the output while this one
  // keeps the time; a kill ends the child, which ends the reader's pipe.
  std::mutex mu;
  std::string got, readErr;
  bool done = false, tooLong = false;
  std::condition_variable cv;
  std::thread reader([&] {
    char buf[8192];
    std::string e;
    for (;;) {
      long n = c->readStdout(reinterpret_cast<uint8_t*>(buf), sizeof buf, e);
      std::lock_guard<std::mutex> lk(mu);
      if (n < 0) readErr = e;
      if (n <= 0) break;
      if (got.size() + static_cast<size_t>(n) > maxBytes) {
        tooLong = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock<std::mutex> lk(mu);
    inTime = cv.wait_until(lk, deadline, [&] { return done; });
  }
  auto fail = [&](std::string why) {
    err = std::move(why);
    c->kill();
    c->wait();
    reader.join();
    return false;
  };
  if (!inTime) return fail("no answer within " + durStr(timeout));
  if (tooLong) return fail("output longer than " + std::to_string(maxBytes) + " bytes");
  if (!readErr.empty()) return fail(readErr);
  reader.join();
  // The output has ended; the program has the rest of the time to exit.
  while (!c->exited()) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("no exit within " + durStr(timeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out = std::move(got);
  std::string st = c->wait();
  if (!st.empty()) {
    err = st;
    return false;
  }
  return true;
}

handleListAttribute::handleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buf_.resize(size);
  if (!InitializeProcThreadAttributeList(raw(), 1, 0, &size)) {
    err_ = "handle list: " + winErrorText(GetLastError());
    return;
  }
  initialized_ = true;
  if (!UpdateProcThreadAttribute(raw(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    err_ = "handle list: " + winErrorText(GetLastError());
    return;
  }
  ok_ = true;
}

handleListAttribute::~handleListAttribute() {
  if (initialized_) DeleteProcThreadAttributeList(raw());
}

}  // namespace norvale
