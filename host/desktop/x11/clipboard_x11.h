// The CLIPBOARD selection of an X display as the host clipboard.
#pragma once
#include <cstddef>
#include <memory>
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
class x11Clipboard : public clipboardSource {
 public:
  static constexpr size_t maxText = 16u << 20;
  static constexpr size_t incrChunk = 256u << 10;

  explicit x11Clipboard(const std::string& displayName = "");
  ~x11Clipboard() override;
  void close();

  uint64_t changeCount() override;
  bool read(std::string& text) override;
  bool write(const std::string& text) override;

  struct impl;

 private:
  std::shared_ptr<impl> p_;
  std::thread thread_;
};

}  // namespace norvale
