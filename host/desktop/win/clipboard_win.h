// The Windows clipboard's Unicode text (CF_UNICODETEXT), its sequence number, and a listener
// for its change notification (AddClipboardFormatListener).
#pragma once
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/clipboard.h"

namespace norvale {

// The clipboard is opened with no owner window, up to 5 attempts 20 ms apart, and closed
// before each call returns; a clipboard another program holds longer than that fails the call.
class winClipboard : public clipboardSource {
 public:
  static constexpr int openAttempts = 5;
  static constexpr std::chrono::milliseconds openRetry{20};
  // GetClipboardSequenceNumber.
  uint64_t changeCount() override;
  // At most GlobalSize/2 units up to the first zero; unpaired surrogates become U+FFFD.
  bool read(std::string& text) override;
  bool write(const std::string& text) override;
};

// A message-only window on a thread of its own that receives WM_CLIPBOARDUPDATE and calls
// onChange there. close() ends and joins the thread; idempotent.
class winClipboardListener {
 public:
  explicit winClipboardListener(std::function<void()> onChange);
  ~winClipboardListener();
  winClipboardListener(const winClipboardListener&) = delete;
  winClipboardListener& operator=(const winClipboardListener&) = delete;
  // False with err when the window or the listener registration failed.
  bool start(std::string& err);
  void close();
  uint64_t changes() const { return changes_.load(); }

 private:
  static LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void run();

  std::function<void()> onChange_;
  std::atomic<uint64_t> changes_{0};
  std::mutex mu_;  // the fields below
  std::condition_variable readyCv_;
  bool ready_ = false;
  bool closed_ = false;
  std::string startErr_;
  HWND hwnd_ = nullptr;
  DWORD threadId_ = 0;
  std::thread thread_;
};

}  // namespace norvale
