#include "desktop/win/clipboard_win.h"

#include <condition_variable>
#include <cstring>

#include "desktop/win/win_util.h"

namespace norvale {

namespace {

bool openClipboard() {
  for (int i = 0; i < winClipboard::openAttempts; i++) {
    if (i) Sleep(static_cast<DWORD>(winClipboard::openRetry.count()));
    if (OpenClipboard(nullptr)) return true;
  }
  return false;
}

}  // namespace

uint64_t winClipboard::changeCount() { return GetClipboardSequenceNumber(); }

bool winClipboard::read(std::string& text) {
  if (!openClipboard()) return false;
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) {
    CloseClipboard();
    text.clear();
    return true;
  }
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  const wchar_t* p = h ? static_cast<const wchar_t*>(GlobalLock(h)) : nullptr;
  if (!p) {
    CloseClipboard();
    return false;
  }
  size_t max = GlobalSize(h) / 2;
  size_t n = 0;
  while (n < max && p[n] != 0) n++;
  text = utf8FromWide(std::wstring_view(p, n));
  GlobalUnlock(h);
  CloseClipboard();
  return true;
}

bool winClipboard::write(const std::string& text) {
  std::wstring w = wideFromUtf8(text);
  size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) return false;
  void* p = GlobalLock(mem);
  if (!p) {
    GlobalFree(mem);
    return false;
  }
  std::memcpy(p, w.c_str(), bytes);
  GlobalUnlock(mem);
  if (!openClipboard()) {
    GlobalFree(mem);
    return false;
  }
  bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  if (!ok) GlobalFree(mem);
  CloseClipboard();
  return ok;
}

winClipboardListener::winClipboardListener(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

winClipboardListener::~winClipboardListener() { close(); }

LRESULT CALLBACK winClipboardListener::wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLIPBOARDUPDATE) {
    auto* self = reinterpret_cast<winClipboardListener*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self) {
      self->changes_++;
      if (self->onChange_) self->onChange_();
    }
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

bool winClipboardListener::start(std::string& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || thread_.joinable()) {
      err = "clipboard listener already started";
      return false;
    }
    thread_ = std::thread([this] { run(); });
  }
  std::unique_lock<std::mutex> lk(mu_);
  readyCv_.wait(lk, [this] { return ready_; });
  err = startErr_;
  return err.empty();
}

void winClipboardListener::run() {
  static const wchar_t* cls = L"NorvaleClipboardListener";
  WNDCLASSW wc = {};
  wc.lpfnWndProc = wndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  RegisterClassW(&wc);  // fails harmlessly when a listener registered it before
  HWND w = CreateWindowExW(0, cls, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  std::string err;
  if (!w) {
    err = "CreateWindowEx: " + winErrorText(GetLastError());
  } else {
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (!AddClipboardFormatListener(w)) {
      err = "AddClipboardFormatListener: " + winErrorText(GetLastError());
      DestroyWindow(w);
      w = nullptr;
    }
  }
  bool closed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hwnd_ = w;
    threadId_ = GetCurrentThreadId();
    startErr_ = err;
    ready_ = true;
    closed = closed_;
  }
  readyCv_.notify_all();
  if (!w) return;
  MSG m;
  while (!closed && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  RemoveClipboardFormatListener(w);
  DestroyWindow(w);
}

void winClipboardListener::close() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    if (ready_ && threadId_) PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

}  // namespace norvale
