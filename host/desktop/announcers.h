// The watchers that tell devices about the host desktop: pointer position and shape,
// clipboard text both ways, and the display list. The owner (the direct media backend, or
// the worker) constructs one announcers object and runs its loops on tasks of its own.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/close_signal.h"
#include "desktop/clipboard.h"
#include "desktop/display_map.h"

namespace norvale {

// Pointer reads for the cursor watch.
class pointerSource {
 public:
  virtual ~pointerSource() = default;
  // Position normalised to the captured display.
  virtual bool cursorPosition(double& x, double& y) = 0;
  virtual std::string cursorShape() = 0;
};

// The pointer of a cursorReader placed on the display geometry.
class mappedPointer : public pointerSource {
 public:
  mappedPointer(std::shared_ptr<displayMap> geometry, std::shared_ptr<cursorReader> reader)
      : geometry_(std::move(geometry)), reader_(std::move(reader)) {}
  bool cursorPosition(double& x, double& y) override { return geometry_->cursorPosition(*reader_, x, y); }
  std::string cursorShape() override { return reader_->shape(); }

 private:
  std::shared_ptr<displayMap> geometry_;
  std::shared_ptr<cursorReader> reader_;
};

// Runs the capture program to list the displays.
class displayProbe {
 public:
  virtual ~displayProbe() = default;
  // Runs program --list-displays; out is its standard output; err says why it failed.
  virtual bool listDisplays(const std::string& program, std::string& out, std::string& err) = 0;
};

// The probe as a child process like the host's other children (no shell; the program is
// looked up in PATH when it has no slash; default signal handling, no descriptors of the
// host). Standard input is /dev/null; standard error is logged behind stderrPrefix, or
// discarded when that is empty.
class execDisplayProbe : public displayProbe {
 public:
  explicit execDisplayProbe(size_t maxOutput = 1u << 20, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            std::string stderrPrefix = "")
      : maxOutput_(maxOutput), timeout_(timeout), stderrPrefix_(std::move(stderrPrefix)) {}
  bool listDisplays(const std::string& program, std::string& out, std::string& err) override;

 private:
  size_t maxOutput_;
  std::chrono::milliseconds timeout_;
  std::string stderrPrefix_;
};

// A JSON text with the white space between tokens removed and <, > and & inside strings
// escaped as the host writes JSON; elements keep their key order.
std::string compactJSON(const std::string& text);

// {"t":"cursor","x":0.5000,"y":0.2500,"c":"arrow"}
std::string cursorMessage(double x, double y, const std::string& shape);

struct announcerConfig {
  // "norvale-webrtc-host: " (direct backend) or "norvale-worker: ".
  std::string logPrefix = "norvale-webrtc-host: ";
  // The worker's wording of the clipboard lines.
  bool worker = false;
  bool clipboardSync = false;
  // The capture command line with the exec capture backend; none with ffmpeg (no probe).
  std::optional<std::string> captureCommand;
  // The outlet: kind is "cursor", "clipboard" or "displays"; false when it could not be
  // written (the cursor loop then ends, other announcements skip their log line).
  std::function<bool(const std::string& kind, const std::string& text)> deliver;
  // The owner's close signal: wait up to d, true once the owner closed.
  std::function<bool(std::chrono::milliseconds)> waitClosed;
  // Under the owner's lock: when curDisplay ≥ count, set it to 0 and tell the geometry;
  // return curDisplay.
  std::function<int(size_t count)> clampDisplay;
  std::shared_ptr<pointerSource> pointer;
  std::shared_ptr<clipboardAccess> clipboard;
  std::shared_ptr<displayProbe> probe;
  std::chrono::milliseconds cursorEvery{33};
  std::chrono::milliseconds clipboardEvery{300};
  std::chrono::milliseconds displaysEvery{2000};
};

class announcers {
 public:
  explicit announcers(announcerConfig cfg);

  // Pointer task: every 33 ms, a cursor message when the pointer moved by 0.0004 or more
  // on either axis or changed shape. Does not run when the pointer cannot be read at start.
  void cursorLoop();
  // Clipboard watch: pushClipboard now and every 300 ms; returns at once when sync is off.
  void clipboardSync();
  // One look at the host clipboard.
  void pushClipboard();
  // Device text to the host clipboard (remembered first, so it is not sent back).
  void applyClipboard(const std::string& text);
  // Display task: a probe every 2 s (exec backend only), the first one forced unless the
  // owner already made its forced announcement.
  void displayWatch(bool forceFirst = true);
  void maybeAnnounceDisplays(bool force);

  std::string lastClipboard();
  std::string lastDisplays();

 private:
  bool closedWithin(std::chrono::milliseconds d);
  void log(const std::string& msg);

  announcerConfig cfg_;
  std::mutex mu_;
  std::string lastClipboard_;
  std::string lastDisplays_;
};

}  // namespace norvale
