// Host clipboard text with a read cache keyed by the clipboard's change counter, so that a
// watcher polling it often only reads the text when it changed.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace norvale {

// The window system's clipboard.
class clipboardSource {
 public:
  virtual ~clipboardSource() = default;
  // A number that changes whenever the clipboard changes; 0 when unknown.
  virtual uint64_t changeCount() = 0;
  // The clipboard's text; ok with "" when it holds no text; false when it cannot be read.
  virtual bool read(std::string& text) = 0;
  virtual bool write(const std::string& text) = 0;
};

// What the announcers use.
class clipboardAccess {
 public:
  virtual ~clipboardAccess() = default;
  virtual bool readClipboard(std::string& text) = 0;
  virtual bool writeClipboard(const std::string& text) = 0;
};

class cachedClipboard : public clipboardAccess {
 public:
  explicit cachedClipboard(std::shared_ptr<clipboardSource> src) : src_(std::move(src)) {}
  // Returns the cached text while the change counter is non-zero and unchanged.
  bool readClipboard(std::string& text) override;
  bool writeClipboard(const std::string& text) override { return src_->write(text); }

 private:
  std::shared_ptr<clipboardSource> src_;
  std::mutex mu_;
  bool filled_ = false;
  uint64_t seq_ = 0;
  std::string text_;
};

}  // namespace norvale
