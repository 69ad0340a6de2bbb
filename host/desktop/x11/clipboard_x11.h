// The CLIPBOARD selection of an X display as the host clipboard.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/clipboard.h"

namespace norvale {

// One thread with its own connection and a hidden window does all selection work: reading
// converts CLIPBOARD to UTF8_STRING (STRING as fallback) into the window, writing owns
// CLIPBOARD and answers other clients' requests (TARGETS, TIMESTAMP, UTF8_STRING, TEXT,
// STRING). Texts larger than incrChunk travel with the INCR protocol in both directions;
// reads larger than maxText fail. XFixes selection-owner notifications drive changeCount().
// The thread reconnects when the display goes away and ends on close(). Text written here
// stays on the clipboard only while this object lives, so keep one for the whole process.
//
// A write (a device's text, asked for on its data channel) waits at most writeWait and goes
// before queued reads; a read that is running when a write comes in stops and fails. A read
// waits at most readWait; a read waits for the owner's answer, and for each INCR chunk, at
// most answerWait. A job whose caller stopped waiting is dropped: it never changes the
// clipboard later. At most maxJobs jobs wait for the thread; a further one fails at once.
class x11Clipboard : public clipboardSource {
 public:
  static constexpr size_t maxText = 16u << 20;
  static constexpr size_t incrChunk = 256u << 10;
  static constexpr std::chrono::milliseconds writeWait{200};
  static constexpr std::chrono::milliseconds readWait{5000};
  static constexpr size_t maxJobs = 16;

  explicit x11Clipboard(const std::string& displayName = "",
                        std::chrono::milliseconds answerWait = std::chrono::milliseconds(1000));
  ~x11Clipboard() override;
  void close();

  uint64_t changeCount() override;
  bool read(std::string& text) override;
  bool write(const std::string& text) override;

  struct impl;

 private:
  std::shared_ptr<impl> p_;
  std::once_flag closeOnce_;
  std::thread thread_;
};

}  // namespace norvale
