// Input injection: device input events become batches of input records that a single
// injector thread hands to the desktop, whole and in order.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log_limit.h"
#include "app/textutil.h"
#include "desktop/display_map.h"
#include "desktop/input_event.h"

namespace norvale {

// One input record, laid out after the Windows INPUT record: typ 0 = mouse, 1 = keyboard.
// Mouse: dx, dy, mouseData, dwFlags. Keyboard: wVk, wScan, dwFlags.
struct winInput {
  uint32_t typ = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t mouseData = 0;
  uint32_t dwFlags = 0;
  uint16_t wVk = 0;
  uint16_t wScan = 0;
  bool operator==(const winInput&) const = default;
};
using inputBatch = std::vector<winInput>;

constexpr uint32_t inputMouse = 0;
constexpr uint32_t inputKeyboard = 1;
// Mouse flags.
constexpr uint32_t mouseMove = 0x0001;
constexpr uint32_t mouseLeftDown = 0x0002;
constexpr uint32_t mouseLeftUp = 0x0004;
constexpr uint32_t mouseRightDown = 0x0008;
constexpr uint32_t mouseRightUp = 0x0010;
constexpr uint32_t mouseMiddleDown = 0x0020;
constexpr uint32_t mouseMiddleUp = 0x0040;
constexpr uint32_t mouseWheel = 0x0800;
constexpr uint32_t mouseHWheel = 0x1000;
constexpr uint32_t mouseVirtualDesk = 0x4000;
constexpr uint32_t mouseAbsolute = 0x8000;
// Keyboard flags.
constexpr uint32_t keyExtended = 0x0001;
constexpr uint32_t keyUp = 0x0002;
constexpr uint32_t keyUnicode = 0x0004;
// One wheel notch.
constexpr int32_t wheelDelta = 120;

// One row of the key table: virtual-key code and whether it is sent as an extended key.
struct vkMapping {
  uint16_t code = 0;
  bool extended = false;
  bool operator==(const vkMapping&) const = default;
};
// The HID usage (keyboard page 0x07) → virtual key table, 103 rows, read-only.
const std::map<int, vkMapping>& hidKeyTable();
std::optional<vkMapping> hidToVK(int64_t usage);

// Virtual-key code → the platform's scan code (0 where the desktop does not use one).
uint16_t mapVirtualKey(uint16_t vk);

// Absolute coordinates 0..65535 over the virtual desktop for a point normalised over the
// captured display.
struct deskPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const deskPoint&) const = default;
};
deskPoint virtualDeskPoint(double x, double y, bool virtValid, const screenRect& virt, bool capValid,
                           const screenRect& cap);

// Wheel data carried over to whole notches: adds data to acc and returns the signed number
// of whole notches (of wheelDelta) now complete; acc keeps the rest with its sign.
int32_t wheelNotches(int32_t& acc, int32_t data);

// The desktop end of the injector thread. Every call happens on that thread.
class inputSink {
 public:
  virtual ~inputSink() = default;
  // Runs once at the start of the thread and then every 250 ms: follow the desktop
  // (attach, reconnect).
  virtual void tick() {}
  // Injects the batch in one go; returns how many records went in, err telling why not all.
  virtual size_t send(const inputBatch& batch, std::string& err) = 0;
};

// Locks: mu_ (wheel remainders, reported usages) and qmu_ (the queue and the thread's
// state) are never held together; joinMu_ is taken only by close, after qmu_ is released.
class inputInjector {
 public:
  using sinkFactory = std::function<std::unique_ptr<inputSink>()>;
  static constexpr size_t queueCapacity = 512;
  static constexpr std::chrono::milliseconds offerWait{200};
  static constexpr std::chrono::milliseconds tickEvery{250};
  // Characters (code points) one text event types at most: the rest of the text is left out.
  static constexpr size_t maxTextChars = 4096;

  // geometry may be null (no display rectangles: coordinates are scaled by truncation).
  // makeSink runs on the injector thread when it starts.
  inputInjector(std::shared_ptr<displayMap> geometry, sinkFactory makeSink);
  ~inputInjector();
  inputInjector(const inputInjector&) = delete;
  inputInjector& operator=(const inputInjector&) = delete;

  // Dispatch by event kind; any other kind logs "[input] unknown event type %q" behind
  // logPrefix, and text cut to maxTextChars one line per 10 s. The caller checks whether
  // injection is on.
  void dispatch(const inputEvent& ev, const std::string& logPrefix);

  void MouseMove(double x, double y);
  void MouseButton(const std::string& button, bool down);
  void MouseWheel(int64_t dx, int64_t dy);
  void Key(int64_t usage, bool down);
  // Types the first maxTextChars characters of s; returns how many characters were left out.
  size_t Text(const std::string& s);

  deskPoint virtualDeskPoint(double x, double y);
  // Hands a batch to the injector thread: returns once it is queued, or dropped after
  // waiting 200 ms for room. The thread starts with the first non-empty batch.
  void desktopSend(inputBatch batch);

  // Ends the injector thread (batches still queued are dropped) and joins it; idempotent.
  // Called on the injector thread itself (from a sink), it does not wait for itself: the
  // destructor, on another thread, joins the thread.
  void close();
  bool threadStarted();

 private:
  void startDesktopInjector();
  void desktopInjectLoop();
  void rawSendInput(inputSink& sink, const inputBatch& batch);

  std::shared_ptr<displayMap> geometry_;
  sinkFactory makeSink_;

  static constexpr int64_t outOfRangeUsage = -1;

  std::mutex mu_;  // wheel remainders and reported usages
  double hRemainder_ = 0;
  double vRemainder_ = 0;
  std::set<int64_t> reported_;  // usages 0..maxKeyUsage, and outOfRangeUsage for all others
  logLimiter cutLog_;           // lines about cut text

  std::once_flag startOnce_;
  std::mutex qmu_;  // the queue, the started and closed flags
  std::condition_variable roomCv_;
  std::condition_variable itemCv_;
  std::deque<inputBatch> queue_;
  bool started_ = false;
  bool closed_ = false;
  std::thread::id threadID_;  // set with thread_, under qmu_
  std::mutex joinMu_;         // one joiner at a time
  std::jthread thread_;
};

}  // namespace norvale
