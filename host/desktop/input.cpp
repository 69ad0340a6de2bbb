#include "desktop/input.h"

#include <cmath>
#include <limits>

#include "app/log.h"

namespace norvale {

namespace {

std::map<int, vkMapping> buildKeyTable() {
  std::map<int, vkMapping> t;
  for (int i = 0; i < 26; i++) t[0x04 + i] = {static_cast<uint16_t>(0x41 + i), false};  // A–Z
  for (int i = 0; i < 9; i++) t[0x1E + i] = {static_cast<uint16_t>(0x31 + i), false};   // 1–9
  t[0x27] = {0x30, false};
  t[0x28] = {0x0D, false};
  t[0x29] = {0x1B, false};
  t[0x2A] = {0x08, false};
  t[0x2B] = {0x09, false};
  t[0x2C] = {0x20, false};
  t[0x2D] = {0xBD, false};
  t[0x2E] = {0xBB, false};
  t[0x2F] = {0xDB, false};
  t[0x30] = {0xDD, false};
  t[0x31] = {0xDC, false};
  t[0x33] = {0xBA, false};
  t[0x34] = {0xDE, false};
  t[0x35] = {0xC0, false};
  t[0x36] = {0xBC, false};
  t[0x37] = {0xBE, false};
  t[0x38] = {0xBF, false};
  t[0x39] = {0x14, false};
  for (int i = 0; i < 12; i++) t[0x3A + i] = {static_cast<uint16_t>(0x70 + i), false};  // F1–F12
  t[0x46] = {0x2C, false};
  t[0x47] = {0x91, false};
  t[0x48] = {0x13, false};
  t[0x49] = {0x2D, true};
  t[0x4A] = {0x24, true};
  t[0x4B] = {0x21, true};
  t[0x4C] = {0x2E, true};
  t[0x4D] = {0x23, true};
  t[0x4E] = {0x22, true};
  t[0x4F] = {0x27, true};
  t[0x50] = {0x25, true};
  t[0x51] = {0x28, true};
  t[0x52] = {0x26, true};
  t[0x53] = {0x90, true};
  t[0x54] = {0x6F, true};
  t[0x55] = {0x6A, false};
  t[0x56] = {0x6D, false};
  t[0x57] = {0x6B, false};
  t[0x58] = {0x0D, true};
  for (int i = 0; i < 9; i++) t[0x59 + i] = {static_cast<uint16_t>(0x61 + i), false};  // keypad 1–9
  t[0x62] = {0x60, false};
  t[0x63] = {0x6E, false};
  t[0xE0] = {0xA2, false};
  t[0xE1] = {0xA0, false};
  t[0xE2] = {0xA4, false};
  t[0xE3] = {0x5B, true};
  t[0xE4] = {0xA3, true};
  t[0xE5] = {0xA1, false};
  t[0xE6] = {0xA5, true};
  t[0xE7] = {0x5C, true};
  return t;
}

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Truncation toward zero into 32 bits, saturating outside the range.
int32_t truncInt32(double v, bool& saturated) {
  saturated = false;
  if (v >= 2147483647.0) {
    saturated = true;
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= -2147483648.0) {
    saturated = v < -2147483648.0;
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

std::string hexUsage(int64_t usage) {
  if (usage < 0) return sfmt("-%llX", static_cast<unsigned long long>(-(usage + 1)) + 1ULL);
  return sfmt("%02llX", static_cast<unsigned long long>(usage));
}

}  // namespace

const std::map<int, vkMapping>& hidKeyTable() {
  static const std::map<int, vkMapping> table = buildKeyTable();
  return table;
}

std::optional<vkMapping> hidToVK(int64_t usage) {
  if (usage < 0 || usage > 0xFFFF) return std::nullopt;
  auto& t = hidKeyTable();
  auto it = t.find(static_cast<int>(usage));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

deskPoint virtualDeskPoint(double x, double y, bool virtValid, const screenRect& v, bool capValid,
                           const screenRect& c) {
  x = clamp01(x);
  y = clamp01(y);
  if (virtValid && capValid) {
    double px = c.X + x * (c.W - 1);
    double py = c.Y + y * (c.H - 1);
    double nx = clamp01((px - v.X) / (v.W - 1));
    double ny = clamp01((py - v.Y) / (v.H - 1));
    return {static_cast<int32_t>(nx * 65535 + 0.5), static_cast<int32_t>(ny * 65535 + 0.5)};
  }
  return {static_cast<int32_t>(x * 65535), static_cast<int32_t>(y * 65535)};
}

int32_t wheelNotches(int32_t& acc, int32_t data) {
  int64_t sum = static_cast<int64_t>(acc) + data;
  int64_t notches = sum / wheelDelta;  // toward zero: the rest keeps its sign
  acc = static_cast<int32_t>(sum - notches * wheelDelta);
  return static_cast<int32_t>(notches);
}

inputInjector::inputInjector(std::shared_ptr<displayMap> geometry, sinkFactory makeSink)
    : geometry_(std::move(geometry)), makeSink_(std::move(makeSink)) {}

inputInjector::~inputInjector() { close(); }

void inputInjector::dispatch(const inputEvent& ev, const std::string& logPrefix) {
  if (ev.t == "key") {
    Key(ev.code, ev.down);
  } else if (ev.t == "mbtn") {
    MouseButton(ev.b, ev.down);
  } else if (ev.t == "mmove") {
    MouseMove(ev.x, ev.y);
  } else if (ev.t == "mwheel") {
    MouseWheel(ev.dx, ev.dy);
  } else if (ev.t == "text") {
    if (size_t cut = Text(ev.s); cut > 0) {
      std::string suffix;
      if (cutLog_.allow("text", suffix))
        logLine(logPrefix +
                sfmt("[input] text of %zu characters cut to its first %zu", cut + maxTextChars, maxTextChars) + suffix);
    }
  } else {
    logLine(logPrefix + "[input] unknown event type " + quoteStr(ev.t));
  }
}

deskPoint inputInjector::virtualDeskPoint(double x, double y) {
  screenRect v, c;
  bool vOK = false, cOK = false;
  if (geometry_) {
    vOK = geometry_->virtualScreen(v);
    cOK = geometry_->captureDisplayRect(c);
  }
  return norvale::virtualDeskPoint(x, y, vOK, v, cOK, c);
}

void inputInjector::MouseMove(double x, double y) {
  deskPoint p = virtualDeskPoint(x, y);
  winInput in;
  in.typ = inputMouse;
  in.dx = p.x;
  in.dy = p.y;
  in.dwFlags = mouseMove | mouseAbsolute | mouseVirtualDesk;
  desktopSend({in});
}

void inputInjector::MouseButton(const std::string& button, bool down) {
  uint32_t flags = 0;
  if (button == "left") {
    flags = down ? mouseLeftDown : mouseLeftUp;
  } else if (button == "right") {
    flags = down ? mouseRightDown : mouseRightUp;
  } else if (button == "middle") {
    flags = down ? mouseMiddleDown : mouseMiddleUp;
  } else {
    return;
  }
  winInput in;
  in.typ = inputMouse;
  in.dwFlags = flags;
  desktopSend({in});
}

void inputInjector::MouseWheel(int64_t dx, int64_t dy) {
  int32_t nv = 0, nh = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Negated as a double: -dy itself overflows for the most negative 64-bit value.
    double v = -static_cast<double>(dy) * 120 / 100 + vRemainder_;
    double h = static_cast<double>(dx) * 120 / 100 + hRemainder_;
    bool satV = false, satH = false;
    nv = truncInt32(v, satV);
    nh = truncInt32(h, satH);
    // Motion beyond what one record can carry is not kept for later events.
    vRemainder_ = satV ? 0 : v - nv;
    hRemainder_ = satH ? 0 : h - nh;
  }
  inputBatch batch;
  if (nv != 0) {
    winInput in;
    in.typ = inputMouse;
    in.mouseData = nv;
    in.dwFlags = mouseWheel;
    batch.push_back(in);
  }
  if (nh != 0) {
    winInput in;
    in.typ = inputMouse;
    in.mouseData = nh;
    in.dwFlags = mouseHWheel;
    batch.push_back(in);
  }
  desktopSend(std::move(batch));
}

void inputInjector::Key(int64_t usage, bool down) {
  auto m = hidToVK(usage);
  if (!m) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Codes outside the keyboard page share one entry, so a device cannot grow the set.
      first = reported_.insert(isKeyUsage(usage) ? usage : outOfRangeUsage).second;
    }
    if (first) logLine("norvale-webrtc-host: no VK mapping for HID usage 0x" + hexUsage(usage));
    return;
  }
  winInput in;
  in.typ = inputKeyboard;
  in.wVk = m->code;
  in.wScan = mapVirtualKey(m->code);
  in.dwFlags = (m->extended ? keyExtended : 0) | (down ? 0 : keyUp);
  desktopSend({in});
}

size_t inputInjector::Text(const std::string& s) {
  std::u16string units = utf16Units(s);
  // Cut after maxTextChars characters; utf16Units gives surrogates in pairs, one character each.
  auto isLow = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  size_t keep = units.size(), chars = 0, cut = 0;
  for (size_t i = 0; i < units.size(); i++) {
    if (isLow(units[i])) continue;
    if (chars++ == maxTextChars) keep = i;
    if (chars > maxTextChars) cut++;
  }
  units.resize(keep);
  inputBatch batch;
  batch.reserve(units.size() * 2);
  for (char16_t u : units) {
    winInput in;
    in.typ = inputKeyboard;
    in.wScan = static_cast<uint16_t>(u);
    in.dwFlags = keyUnicode;
    batch.push_back(in);
    in.dwFlags = keyUnicode | keyUp;
    batch.push_back(in);
  }
  desktopSend(std::move(batch));
  return cut;
}

void inputInjector::desktopSend(inputBatch batch) {
  if (batch.empty()) return;
  std::call_once(startOnce_, [this] { startDesktopInjector(); });
  size_t n = batch.size();
  {
    std::unique_lock<std::mutex> lk(qmu_);
    if (closed_) return;
    if (roomCv_.wait_for(lk, offerWait, [this] { return closed_ || queue_.size() < queueCapacity; })) {
      if (closed_) return;
      queue_.push_back(std::move(batch));
      itemCv_.notify_one();
      return;
    }
  }
  logLine(sfmt("norvale-webrtc-host: input queue stalled; dropped %d events", static_cast<int>(n)));
}

void inputInjector::startDesktopInjector() {
  std::lock_guard<std::mutex> lk(qmu_);
  if (closed_) return;
  started_ = true;
  thread_ = std::jthread([this] { desktopInjectLoop(); });
  threadID_ = thread_.get_id();
}

bool inputInjector::threadStarted() {
  std::lock_guard<std::mutex> lk(qmu_);
  return started_;
}

void inputInjector::desktopInjectLoop() {
  std::unique_ptr<inputSink> sink = makeSink_ ? makeSink_() : nullptr;
  if (sink) sink->tick();
  auto next = std::chrono::steady_clock::now() + tickEvery;
  for (;;) {
    inputBatch batch;
    bool have = false;
    {
      std::unique_lock<std::mutex> lk(qmu_);
      itemCv_.wait_until(lk, next, [this] { return closed_ || !queue_.empty(); });
      if (closed_) break;
      if (!queue_.empty()) {
        batch = std::move(queue_.front());
        queue_.pop_front();
        have = true;
        roomCv_.notify_one();
      }
    }
    if (have) {
      if (sink) {
        rawSendInput(*sink, batch);
      } else {
        logLine(sfmt("norvale-webrtc-host: SendInput injected %d/%d events: %s", 0, static_cast<int>(batch.size()),
                     "no input desktop"));
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      if (sink) sink->tick();
      next = now + tickEvery;
    }
  }
}

void inputInjector::rawSendInput(inputSink& sink, const inputBatch& batch) {
  std::string err;
  size_t n = sink.send(batch, err);
  if (n != batch.size())
    logLine(sfmt("norvale-webrtc-host: SendInput injected %d/%d events: %s", static_cast<int>(n),
                 static_cast<int>(batch.size()), err.c_str()));
}

void inputInjector::close() {
  std::thread::id task;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    closed_ = true;
    queue_.clear();
    task = threadID_;
  }
  roomCv_.notify_all();
  itemCv_.notify_all();
  if (task == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> jlk(joinMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace norvale
