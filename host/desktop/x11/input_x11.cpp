#include "desktop/x11/input_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <thread>

#include "app/log.h"
#include "desktop/x11/desktop_x11.h"

namespace norvale {

uint16_t mapVirtualKey(uint16_t) { return 0; }  // X servers take keycodes, not scan codes

unsigned long vkToKeysym(uint16_t vk, bool extended) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  switch (vk) {
    case 0x0D:
      return extended ? XK_KP_Enter : XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x20:
      return XK_space;
    case 0xBD:
      return XK_minus;
    case 0xBB:
      return XK_equal;
    case 0xDB:
      return XK_bracketleft;
    case 0xDD:
      return XK_bracketright;
    case 0xDC:
      return XK_backslash;
    case 0xBA:
      return XK_semicolon;
    case 0xDE:
      return XK_apostrophe;
    case 0xC0:
      return XK_grave;
    case 0xBC:
      return XK_comma;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0x14:
      return XK_Caps_Lock;
    case 0x2C:
      return XK_Print;
    case 0x91:
      return XK_Scroll_Lock;
    case 0x13:
      return XK_Pause;
    case 0x2D:
      return XK_Insert;
    case 0x24:
      return XK_Home;
    case 0x21:
      return XK_Prior;
    case 0x2E:
      return XK_Delete;
    case 0x23:
      return XK_End;
    case 0x22:
      return XK_Next;
    case 0x27:
      return XK_Right;
    case 0x25:
      return XK_Left;
    case 0x28:
      return XK_Down;
    case 0x26:
      return XK_Up;
    case 0x90:
      return XK_Num_Lock;
    case 0x6F:
      return XK_KP_Divide;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6B:
      return XK_KP_Add;
    case 0x6E:
      return XK_KP_Decimal;
    case 0xA2:
      return XK_Control_L;
    case 0xA0:
      return XK_Shift_L;
    case 0xA4:
      return XK_Alt_L;
    case 0x5B:
      return XK_Super_L;
    case 0xA3:
      return XK_Control_R;
    case 0xA1:
      return XK_Shift_R;
    case 0xA5:
      return XK_Alt_R;
    case 0x5C:
      return XK_Super_R;
    default:
      return 0;
  }
}

unsigned long codepointKeysym(uint32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x09:
      return XK_Tab;
    case 0x08:
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    default:
      break;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x100) return cp;  // Latin-1 keysyms are the code points
  return 0x01000000UL | cp;
}

int deskToRoot(int32_t a, int size) {
  if (size <= 1) return 0;
  return static_cast<int>(std::floor(static_cast<double>(a) * (size - 1) / 65535.0 + 0.5));
}

namespace {

// Wheel notches one record may turn into; more would only flood the server.
constexpr int32_t maxNotchesPerRecord = 1000;
// A client looks a key up in its own copy of the keymap when it gets to the press, and
// fetches the keycodes the mapping notices named at that moment, not at the press: a keycode
// rebound before a slow client has read its press types the new character there, one given
// back types nothing. So a binding to a spare keycode stays for a long time after its last
// use: the least recently used spare keycode is taken for the next character, and only once
// it has been unused for bindingReuse (text with more characters than there are spare
// keycodes waits for that); bindings unused for bindingKeep are given back.
constexpr auto bindingReuse = std::chrono::milliseconds(500);
constexpr auto bindingKeep = std::chrono::seconds(2);

class x11InputSink : public inputSink {
 public:
  explicit x11InputSink(const std::string& name) : conn_(name) {}
  ~x11InputSink() override {
    // The keymap outlives the connection: spare keycodes are given back.
    if (conn_.dpy() && !conn_.lost() && xtest_) {
      restoreBindings(true);
      XSync(conn_.dpy(), False);
    }
  }

  void tick() override {
    Display* d = conn_.get(std::chrono::milliseconds(250));
    if (!d) return;
    if (conn_.fresh()) {
      resetState();
      int ev, err, major, minor;
      xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor);
      if (!xtest_) {
        conn_.close();  // a server still starting up, or one without XTEST: ask again next tick
        return;
      }
      XTestGrabControl(d, True);
      loadKeymap(true);
      logLine("norvale-webrtc-host: injection attached to input desktop " + quoteStr(conn_.displayName()));
    }
    readRootSize();
    drainEvents();
    restoreBindings(false);
    XFlush(d);
  }

  size_t send(const inputBatch& batch, std::string& err) override {
    Display* d = conn_.dpy();
    if (!d || conn_.lost()) {
      err = "X display not connected";
      return 0;
    }
    if (!xtest_) {
      err = "X server without the XTEST extension";
      return 0;
    }
    drainEvents();
    size_t done = 0;
    for (size_t i = 0; i < batch.size(); i++) {
      if (!apply(d, batch, i, err)) break;
      done++;
    }
    XFlush(d);
    if (conn_.lost()) {
      err = "X connection lost";
      return 0;
    }
    return done;
  }

 private:
  struct heldKey {
    KeyCode kc = 0;
    bool shift = false;
  };
  struct binding {
    KeyCode kc = 0;
    KeySym ks = NoSymbol;
    std::chrono::steady_clock::time_point at{};
    bool held = false;
  };

  void resetState() {
    vAcc_ = hAcc_ = 0;
    pendingHigh_ = 0;
    textDown_.reset();
    keysDown_.clear();
    bindings_.clear();
    spares_.clear();
  }

  void readRootSize() {
    Display* d = conn_.dpy();
    Window root;
    int x, y;
    unsigned w, h, bw, depth;
    if (XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &bw, &depth)) {
      rootW_ = static_cast<int>(w);
      rootH_ = static_cast<int>(h);
    }
  }

  void loadKeymap(bool findSpares) {
    Display* d = conn_.dpy();
    XDisplayKeycodes(d, &minKc_, &maxKc_);
    int count = maxKc_ - minKc_ + 1;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKc_), count, &per_);
    keymap_.assign(syms ? syms : nullptr, syms ? syms + static_cast<size_t>(count) * per_ : nullptr);
    if (syms) XFree(syms);
    if (findSpares) {
      for (int kc = minKc_; kc <= maxKc_ && !keymap_.empty(); kc++) {
        bool empty = true;
        for (int i = 0; i < per_; i++)
          if (symAt(kc, i) != NoSymbol) empty = false;
        if (empty) spares_.push_back(static_cast<KeyCode>(kc));
      }
    }
  }

  KeySym symAt(int kc, int level) const {
    size_t i = static_cast<size_t>(kc - minKc_) * per_ + level;
    return i < keymap_.size() ? keymap_[i] : NoSymbol;
  }

  // A keycode that yields ks at level 0 (preferred) or 1.
  std::optional<heldKey> find(KeySym ks) const {
    if (per_ <= 0) return std::nullopt;
    for (int level = 0; level < std::min(per_, 2); level++)
      for (int kc = minKc_; kc <= maxKc_; kc++)
        if (symAt(kc, level) == ks) return heldKey{static_cast<KeyCode>(kc), level == 1};
    return std::nullopt;
  }

  void drainEvents() {
    Display* d = conn_.dpy();
    bool remap = false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        remap = true;
      }
    }
    if (remap) loadKeymap(false);
  }

  // Binds ks to a spare keycode and waits until the server holds it.
  std::optional<KeyCode> bind(KeySym ks) {
    auto kc = bindOne(ks);
    XSync(conn_.dpy(), False);
    return kc;
  }

  // Binds ks to a spare keycode, in both columns (a single keysym with a case pair would be
  // read as lower case without Shift and upper case with it); the binding stays until
  // restoreBindings finds it old enough or another character needs the keycode. The caller
  // syncs before it presses the key.
  std::optional<KeyCode> bindOne(KeySym ks) {
    Display* d = conn_.dpy();
    auto now = std::chrono::steady_clock::now();
    for (auto& b : bindings_)
      if (b.ks == ks) {
        b.at = now;
        return b.kc;
      }
    binding* slot = nullptr;
    for (KeyCode kc : spares_) {
      bool used = false;
      for (auto& b : bindings_)
        if (b.kc == kc) used = true;
      if (!used) {
        bindings_.push_back({kc, NoSymbol, now, false});
        slot = &bindings_.back();
        break;
      }
    }
    if (!slot) {
      // Every spare keycode is bound: take the binding used longest ago, once it has been
      // unused for bindingReuse, so that a client still reading its last press finds it.
      for (auto& b : bindings_)
        if (!b.held && (!slot || b.at < slot->at)) slot = &b;
      if (!slot) return std::nullopt;
      if (now < slot->at + bindingReuse) {
        std::this_thread::sleep_until(slot->at + bindingReuse);
        now = std::chrono::steady_clock::now();
      }
    }
    KeySym both[2] = {ks, ks};
    XChangeKeyboardMapping(d, slot->kc, 2, both, 1);
    slot->ks = ks;
    slot->at = now;
    setSyms(slot->kc, ks);
    return slot->kc;
  }

  // The code point of a surrogate pair; U+FFFD for a second half without its first.
  static uint32_t joinSurrogates(char16_t high, char16_t low) {
    return high ? 0x10000 + ((static_cast<uint32_t>(high) - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
  }

  // The keysyms that the text records of batch type from index from on, in order (a
  // surrogate pair types with its second half; high is the first half pending before from).
  static std::vector<KeySym> textKeysyms(const inputBatch& batch, size_t from, char16_t high) {
    std::vector<KeySym> out;
    for (size_t i = from; i < batch.size(); i++) {
      const winInput& r = batch[i];
      if (r.typ != inputKeyboard || !(r.dwFlags & keyUnicode) || (r.dwFlags & keyUp)) continue;
      char16_t u = r.wScan;
      if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
        continue;
      }
      uint32_t cp = u;
      if (u >= 0xDC00 && u <= 0xDFFF) cp = joinSurrogates(high, u);
      high = 0;
      if (KeySym ks = codepointKeysym(cp)) out.push_back(ks);
    }
    return out;
  }

  // Binds ks, the character of the text record at index from, and the characters that the
  // rest of the batch's text lacks in the keymap, as many as the spare keycodes hold, before
  // any of them is pressed. A client notes keymap
  // changes as it reads them and fetches the keycodes noted when it looks up its next key;
  // changes it reads while it waits for that fetch are dropped (Xlib clears its notes when the
  // reply comes). Bound all at once, a text's changes all come before its first press, so one
  // fetch gets them; bound one by one between presses, later ones can arrive during the
  // fetch for an earlier press and be lost, leaving those keys without a keysym in the client.
  void bindAhead(KeySym ks, const inputBatch& batch, size_t from) {
    size_t room = 0;
    for (KeyCode kc : spares_) {
      bool held = false;
      for (auto& b : bindings_)
        if (b.kc == kc && b.held) held = true;
      if (!held) room++;
    }
    std::vector<KeySym> wanted{ks};
    for (KeySym next : textKeysyms(batch, from + 1, 0)) {
      if (wanted.size() >= room) break;
      if (find(next) || std::find(wanted.begin(), wanted.end(), next) != wanted.end()) continue;
      wanted.push_back(next);
    }
    for (KeySym w : wanted) bindOne(w);
    XSync(conn_.dpy(), False);
  }

  void setSyms(KeyCode kc, KeySym ks) {
    for (int i = 0; i < per_; i++) {
      size_t at = static_cast<size_t>(kc - minKc_) * per_ + i;
      if (at < keymap_.size()) keymap_[at] = i < 2 ? ks : NoSymbol;
    }
  }

  void restoreBindings(bool all) {
    Display* d = conn_.dpy();
    auto now = std::chrono::steady_clock::now();
    for (auto it = bindings_.begin(); it != bindings_.end();) {
      if (!it->held && (all || now - it->at >= bindingKeep)) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(d, it->kc, 1, &none, 1);
        setSyms(it->kc, NoSymbol);
        it = bindings_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Notes a press or release of a bound keycode; the event is sent at once, so that the
  // binding's age counts from when the server has it.
  void markHeld(Display* d, KeyCode kc, bool held) {
    for (auto& b : bindings_)
      if (b.kc == kc) {
        XFlush(d);
        b.held = held;
        b.at = std::chrono::steady_clock::now();
      }
  }

  bool button(Display* d, unsigned b, bool press) { return XTestFakeButtonEvent(d, b, press, CurrentTime) != 0; }

  bool clicks(Display* d, int32_t notches, unsigned positive, unsigned negative) {
    unsigned b = notches > 0 ? positive : negative;
    int32_t n = std::min(notches > 0 ? notches : -notches, maxNotchesPerRecord);
    for (int32_t i = 0; i < n; i++)
      if (!button(d, b, true) || !button(d, b, false)) return false;
    return true;
  }

  bool keyEvent(Display* d, const heldKey& k, bool press) {
    if (k.shift && press && shiftKc_()) XTestFakeKeyEvent(d, shiftKc_(), True, CurrentTime);
    bool ok = XTestFakeKeyEvent(d, k.kc, press, CurrentTime) != 0;
    if (k.shift && !press && shiftKc_()) XTestFakeKeyEvent(d, shiftKc_(), False, CurrentTime);
    markHeld(d, k.kc, press);
    return ok;
  }

  KeyCode shiftKc_() const {
    auto k = find(XK_Shift_L);
    return k ? k->kc : 0;
  }

  std::optional<heldKey> keyFor(KeySym ks, bool allowShift) {
    auto k = find(ks);
    if (k && (allowShift || !k->shift)) return k;
    if (k && !allowShift) return heldKey{k->kc, false};
    auto kc = bind(ks);
    if (!kc) return std::nullopt;
    return heldKey{*kc, false};
  }

  bool apply(Display* d, const inputBatch& batch, size_t index, std::string& err) {
    const winInput& r = batch[index];
    if (r.typ == inputMouse) {
      if (r.dwFlags & mouseMove) {
        if (!XTestFakeMotionEvent(d, DefaultScreen(d), deskToRoot(r.dx, rootW_), deskToRoot(r.dy, rootH_), CurrentTime))
          return fail(err, "motion refused");
      }
      struct {
        uint32_t flag;
        unsigned button;
        bool press;
      } const buttons[] = {{mouseLeftDown, 1, true}, {mouseLeftUp, 1, false},    {mouseRightDown, 3, true},
                           {mouseRightUp, 3, false}, {mouseMiddleDown, 2, true}, {mouseMiddleUp, 2, false}};
      for (auto& b : buttons)
        if ((r.dwFlags & b.flag) && !button(d, b.button, b.press)) return fail(err, "button refused");
      if (r.dwFlags & mouseWheel) {
        int32_t n = wheelNotches(vAcc_, r.mouseData);
        if (n != 0 && !clicks(d, n, 4, 5)) return fail(err, "wheel refused");
      }
      if (r.dwFlags & mouseHWheel) {
        int32_t n = wheelNotches(hAcc_, r.mouseData);
        if (n != 0 && !clicks(d, n, 7, 6)) return fail(err, "wheel refused");
      }
      return true;
    }
    bool up = r.dwFlags & keyUp;
    if (r.dwFlags & keyUnicode) {
      char16_t u = r.wScan;
      bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
      if (up) {
        if (high && pendingHigh_) return true;  // the pair is typed with its second half
        if (textDown_) {
          bool ok = keyEvent(d, *textDown_, false);
          textDown_.reset();
          if (!ok) return fail(err, "key refused");
        }
        return true;
      }
      if (high) {
        pendingHigh_ = u;
        return true;
      }
      uint32_t cp = u;
      if (low) cp = joinSurrogates(pendingHigh_, u);
      pendingHigh_ = 0;
      KeySym ks = codepointKeysym(cp);
      if (ks == 0) return true;  // a control character with no key: nothing to type
      auto k = find(ks);
      if (!k) {
        bindAhead(ks, batch, index);
        k = find(ks);
      }
      if (!k) return fail(err, sfmt("no keycode for U+%04X", cp));
      if (!keyEvent(d, *k, true)) return fail(err, "key refused");
      textDown_ = *k;
      return true;
    }
    bool ext = r.dwFlags & keyExtended;
    uint32_t id = (static_cast<uint32_t>(r.wVk) << 1) | (ext ? 1 : 0);
    if (up) {
      auto it = keysDown_.find(id);
      std::optional<heldKey> k;
      if (it != keysDown_.end()) {
        k = it->second;
        keysDown_.erase(it);
      } else if (KeySym ks = vkToKeysym(r.wVk, ext)) {
        k = find(ks);
      }
      if (!k) return true;  // never pressed here: nothing to release
      k->shift = false;
      if (!keyEvent(d, *k, false)) return fail(err, "key refused");
      return true;
    }
    KeySym ks = vkToKeysym(r.wVk, ext);
    if (!ks) return fail(err, sfmt("no keysym for virtual key 0x%02X", r.wVk));
    auto k = keyFor(ks, false);
    if (!k) return fail(err, sfmt("no keycode for virtual key 0x%02X", r.wVk));
    if (!keyEvent(d, *k, true)) return fail(err, "key refused");
    keysDown_[id] = *k;
    return true;
  }

  static bool fail(std::string& err, std::string why) {
    err = std::move(why);
    return false;
  }

  x11Conn conn_;
  bool xtest_ = false;
  int rootW_ = 0, rootH_ = 0;
  int minKc_ = 8, maxKc_ = 255, per_ = 0;
  std::vector<KeySym> keymap_;
  std::vector<KeyCode> spares_;
  std::vector<binding> bindings_;
  int32_t vAcc_ = 0, hAcc_ = 0;
  char16_t pendingHigh_ = 0;
  std::optional<heldKey> textDown_;
  std::map<uint32_t, heldKey> keysDown_;
};

}  // namespace

std::unique_ptr<inputSink> newX11InputSink(const std::string& displayName) {
  return std::make_unique<x11InputSink>(displayName);
}

inputInjector::sinkFactory x11InputSinkFactory(const std::string& displayName) {
  return [displayName] { return newX11InputSink(displayName); };
}

}  // namespace norvale
