// The X11 side against a real X server: an Xvfb per test, a small X client of the test that
// records the input it receives, and xclip as the other clipboard party.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "../fakes.h"
#include "app/process.h"
#include "desktop/announcers.h"
#include "desktop/x11/clipboard_x11.h"
#include "desktop/x11/cursor_x11.h"
#include "desktop/x11/desktop_x11.h"
#include "desktop/x11/display_bounds_x11.h"
#include "desktop/x11/input_x11.h"
#include "xvfb.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

struct seenEvent {
  int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned long keysym = 0;
  unsigned button = 0;
};

// A window over the whole screen that has the focus and records key and button events
// with the keysyms they stand for when they arrive.
class testClient {
 public:
  explicit testClient(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    int scr = DefaultScreen(dpy_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, scr), 0, 0, DisplayWidth(dpy_, scr), DisplayHeight(dpy_, scr), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~testClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  std::vector<seenEvent> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  // Waits until at least n events arrived.
  std::vector<seenEvent> waitEvents(size_t n, std::chrono::milliseconds wait = 3s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (events_.size() >= n) return events_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return events();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  // The keysym the server's keymap gives the key now (the test's helper reads the map
  // from the server, so a keycode bound just before the press is seen as bound).
  unsigned long serverKeysym(const XKeyEvent& k) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(k.keycode), 1, &per);
    if (!syms) return NoSymbol;
    KeySym lower = per > 0 ? syms[0] : NoSymbol, upper = per > 1 ? syms[1] : NoSymbol;
    XFree(syms);
    if (upper == NoSymbol) XConvertCase(lower, &lower, &upper);
    return (k.state & ShiftMask) ? upper : lower;
  }
  void loop() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        seenEvent s;
        s.type = ev.type;
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        }
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          s.keysym = serverKeysym(ev.xkey);
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          s.button = ev.xbutton.button;
        } else {
          continue;
        }
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(s);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  Display* dpy_ = nullptr;
  Window win_ = None;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<seenEvent> events_;
};

bool pointerAt(const std::string& display, int& x, int& y) {
  x11Conn conn(display);  // survives the server going away
  Display* d = conn.get();
  if (!d) return false;
  Window r, c;
  int wx, wy;
  unsigned m;
  return XQueryPointer(d, DefaultRootWindow(d), &r, &c, &x, &y, &wx, &wy, &m) && !conn.lost();
}

// Polls until the pointer is at (x, y).
bool waitPointer(const std::string& display, int x, int y, std::chrono::milliseconds wait = 2s) {
  auto end = std::chrono::steady_clock::now() + wait;
  int px = -1, py = -1;
  while (std::chrono::steady_clock::now() < end) {
    if (pointerAt(display, px, py) && px == x && py == y) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "pointer at " << px << "," << py << ", wanted " << x << "," << y;
  return false;
}

struct desktop {
  explicit desktop(const std::string& display)
      : bounds(std::make_shared<x11DisplayBounds>(display)),
        geometry(std::make_shared<displayMap>(bounds)),
        inj(geometry, x11InputSinkFactory(display)) {}
  std::shared_ptr<x11DisplayBounds> bounds;
  std::shared_ptr<displayMap> geometry;
  inputInjector inj;
};

// xev as a real X client over the whole screen, in a UTF-8 locale: for every key press it
// prints the keysym and the text XmbLookupString gives, looked up in the keymap as its own
// Xlib holds it (refreshed from the mapping notices it receives), as any application would.
class xevClient {
 public:
  struct press {
    unsigned long keysym = 0;
    std::string text;
  };

  xevClient(const std::string& display, int width, int height) : display_(display) {
    std::string err;
    spawnOptions o;
    o.pipeStdin = false;
    child_ = childProcess::start({"env", "LC_ALL=C.UTF-8", "DISPLAY=" + display, "xev", "-event", "keyboard",
                                  "-geometry", std::to_string(width) + "x" + std::to_string(height) + "+0+0"},
                                 o, err);
    if (!child_) return;
    reader_ = std::thread([this] {
      uint8_t buf[4096];
      std::string e;
      long n;
      while ((n = child_->readStdout(buf, sizeof buf, e)) > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        out_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
    });
  }
  ~xevClient() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return child_ != nullptr; }

  // Waits until xev's window ("Outer window is 0x...", its first line) is on the screen.
  bool waitMapped(std::chrono::milliseconds wait = 5s) {
    auto end = std::chrono::steady_clock::now() + wait;
    x11Conn conn(display_);
    Display* d = conn.get();
    while (d && std::chrono::steady_clock::now() < end) {
      Window outer = None;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto at = out_.find("Outer window is 0x");
        if (at != std::string::npos && out_.find('\n', at) != std::string::npos)
          outer = std::stoul(out_.substr(at + 18), nullptr, 16);
      }
      XWindowAttributes a{};
      if (outer != None && XGetWindowAttributes(d, outer, &a) && a.map_state == IsViewable) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The key presses so far.
  std::vector<press> presses() {
    std::string out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out = out_;
    }
    std::vector<press> all;
    bool inPress = false;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) break;  // an unfinished line waits for the rest
      std::string line = out.substr(at, nl - at);
      at = nl + 1;
      if (line.rfind("KeyPress event", 0) == 0) {
        inPress = true;
        all.push_back({});
      } else if (line.rfind("KeyRelease event", 0) == 0) {
        inPress = false;
      } else if (inPress) {
        if (auto k = line.find("(keysym 0x"); k != std::string::npos) {
          all.back().keysym = std::stoul(line.substr(k + 10), nullptr, 16);
        } else if (auto m = line.find("XmbLookupString gives "); m != std::string::npos) {
          // "XmbLookupString gives 2 bytes: (c3 84) "Ä"": the bytes in hexadecimal.
          auto open = line.find('(', m), close = line.find(')', m);
          if (open != std::string::npos && close != std::string::npos) {
            std::istringstream hex(line.substr(open + 1, close - open - 1));
            unsigned b;
            while (hex >> std::hex >> b) all.back().text += static_cast<char>(b);
          }
        }
      }
    }
    return all;
  }

  // The text of the presses so far, and how many presses had no keysym at all.
  std::string typed(int* withoutKeysym = nullptr) {
    std::string text;
    int none = 0;
    for (auto& p : presses()) {
      text += p.text;
      if (p.keysym == NoSymbol) none++;
    }
    if (withoutKeysym) *withoutKeysym = none;
    return text;
  }

  // Waits until the typed text has at least n bytes.
  std::string waitTyped(size_t n, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::string t;
    while (std::chrono::steady_clock::now() < end) {
      t = typed();
      if (t.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    return t;
  }

 private:
  std::string display_;
  std::unique_ptr<childProcess> child_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

std::vector<seenEvent> only(const std::vector<seenEvent>& evs, int type) {
  std::vector<seenEvent> out;
  for (auto& e : evs)
    if (e.type == type) out.push_back(e);
  return out;
}

}  // namespace

TEST(X11Input, MovesLandOnRootPixels) {
  xvfb x("1280x800x24");
  ASSERT_TRUE(x.ok());
  logCapture logs;
  desktop d(x.display());
  d.inj.MouseMove(0, 0);
  EXPECT_TRUE(waitPointer(x.display(), 0, 0));
  d.inj.MouseMove(1, 1);
  EXPECT_TRUE(waitPointer(x.display(), 1279, 799));
  d.inj.MouseMove(0.5, 0.25);
  EXPECT_TRUE(waitPointer(x.display(), 640, 200));
  d.inj.MouseMove(-2, 7);
  EXPECT_TRUE(waitPointer(x.display(), 0, 799));
  EXPECT_EQ(logs.count("norvale-webrtc-host: injection attached to input desktop \"" + x.display() + "\"\n"), 1);
}

TEST(X11Input, ButtonsAndWheelNotches) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  testClient client(x.display());
  ASSERT_TRUE(client.ok());
  desktop d(x.display());
  d.inj.MouseMove(0.5, 0.5);
  for (auto b : {"left", "right", "middle"}) {
    d.inj.MouseButton(b, true);
    d.inj.MouseButton(b, false);
  }
  d.inj.MouseWheel(0, 100);   // down
  d.inj.MouseWheel(0, -100);  // up
  d.inj.MouseWheel(100, 0);   // right
  d.inj.MouseWheel(-100, 0);  // left
  d.inj.MouseWheel(0, 50);    // half a notch: nothing yet
  d.inj.MouseWheel(0, 50);    // the other half: one notch down
  auto evs = only(client.waitEvents(16), ButtonPress);
  std::vector<unsigned> presses;
  for (auto& e : evs) presses.push_back(e.button);
  EXPECT_EQ(presses, (std::vector<unsigned>{1, 3, 2, 5, 4, 7, 6, 5}));
  EXPECT_EQ(only(client.events(), ButtonRelease).size(), 8u);
}

TEST(X11Input, KeysArriveAsTheirKeysyms) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  testClient client(x.display());
  ASSERT_TRUE(client.ok());
  desktop d(x.display());
  d.inj.Key(0x04, true);  // a
  d.inj.Key(0x04, false);
  d.inj.Key(0xE1, true);  // left shift held: A
  d.inj.Key(0x04, true);
  d.inj.Key(0x04, false);
  d.inj.Key(0xE1, false);
  for (int usage : {0x28, 0x58, 0x50, 0x3A, 0x27, 0xE6}) {
    d.inj.Key(usage, true);
    d.inj.Key(usage, false);
  }
  auto presses = only(client.waitEvents(18), KeyPress);
  std::vector<unsigned long> ks;
  for (auto& e : presses) ks.push_back(e.keysym);
  EXPECT_EQ(
      ks, (std::vector<unsigned long>{XK_a, XK_Shift_L, XK_A, XK_Return, XK_KP_Enter, XK_Left, XK_F1, XK_0, XK_Alt_R}));
  EXPECT_EQ(only(client.events(), KeyRelease).size(), ks.size());
}

TEST(X11Input, TextWithCharactersOutsideTheKeymap) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  testClient client(x.display());
  ASSERT_TRUE(client.ok());
  desktop d(x.display());
  d.inj.Text("aZ \xC3\xA4\xF0\x9F\x98\x80\xE2\x82\xAC\n");  // a Z space ä 😀 € newline
  auto evs = client.waitEvents(16);
  std::vector<unsigned long> ks;
  for (auto& e : only(evs, KeyPress))
    if (e.keysym != XK_Shift_L) ks.push_back(e.keysym);
  EXPECT_EQ(ks, (std::vector<unsigned long>{XK_a, XK_Z, XK_space, XK_adiaeresis, 0x101F600, 0x10020AC, XK_Return}));
  // Spare keycodes are given back once unused for 2 s: the keymap has no Unicode keysyms left.
  std::string map;
  auto bound = [&] {
    for (const char* ks : {"adiaeresis", "U1F600", "U20AC"})
      if (map.find(ks) != std::string::npos) return true;
    return false;
  };
  auto end = std::chrono::steady_clock::now() + 5s;
  do {
    std::this_thread::sleep_for(250ms);
    runOn(x.display(), "xmodmap -pke", &map);
  } while (bound() && std::chrono::steady_clock::now() < end);
  EXPECT_FALSE(bound()) << map;
}

// Characters typed as text without a key, each read back from a real client: upper and
// lower case Latin-1, Latin Extended, Greek, Cyrillic, CJK, an emoji, sharp s and capital
// sharp s.
const struct textCase {
  const char* name;
  const char* text;
} textCases[] = {
    {"A umlaut", "\xC3\x84"},    {"a umlaut", "\xC3\xA4"},      {"E acute", "\xC3\x89"},
    {"e acute", "\xC3\xA9"},     {"sharp s", "\xC3\x9F"},       {"capital sharp s", "\xE1\xBA\x9E"},
    {"L stroke", "\xC5\x81"},    {"l stroke", "\xC5\x82"},      {"Greek Omega", "\xCE\xA9"},
    {"Greek omega", "\xCF\x89"}, {"Cyrillic Zhe", "\xD0\x96"},  {"Cyrillic zhe", "\xD0\xB6"},
    {"CJK", "\xE4\xB8\xAD"},     {"emoji", "\xF0\x9F\x98\x80"}, {"ASCII upper", "Q"},
    {"ASCII lower", "q"},
};

struct typingDesktop {
  typingDesktop() : client(x.display(), 1280, 800) {}
  xvfb x{"1280x800x24"};
  xevClient client;
};

TEST(X11Input, TextCharactersArriveAsSentOnePerMessage) {
  typingDesktop t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.client.ok());
  ASSERT_TRUE(t.client.waitMapped());
  desktop d(t.x.display());
  d.inj.MouseMove(0.5, 0.5);  // keyboard focus follows the pointer onto xev's window
  std::string want;
  for (auto& c : textCases) {
    SCOPED_TRACE(c.name);
    size_t before = t.client.typed().size();
    d.inj.Text(c.text);
    want += c.text;
    std::string got = t.client.waitTyped(want.size());
    EXPECT_EQ(got.substr(std::min(before, got.size())), c.text);
  }
  int none = -1;
  EXPECT_EQ(t.client.typed(&none), want);
  EXPECT_EQ(none, 0) << "key presses on a keycode without a keysym";
}

TEST(X11Input, TextCharactersArriveAsSentInOneMessage) {
  typingDesktop t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.client.ok());
  ASSERT_TRUE(t.client.waitMapped());
  desktop d(t.x.display());
  d.inj.MouseMove(0.5, 0.5);
  // The whole table in one message, then the mixed-case sequence that lost characters, twice,
  // and the table again: bindings are made and reused while the client is still reading.
  std::string text;
  for (auto& c : textCases) text += c.text;
  std::string mixed = "\xC3\x84\xC3\x89\xD0\x96\xC3\xA4";  // ÄÉЖä
  std::string want = text + mixed + mixed + text;
  d.inj.Text(text);
  d.inj.Text(mixed + mixed);
  d.inj.Text(text);
  int none = -1;
  std::string got = t.client.waitTyped(want.size());
  EXPECT_EQ(got, want);
  t.client.typed(&none);
  EXPECT_EQ(none, 0) << "key presses on a keycode without a keysym";
}

TEST(X11Input, TextWithMoreCharactersThanSpareKeycodes) {
  typingDesktop t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.client.ok());
  ASSERT_TRUE(t.client.waitMapped());
  desktop d(t.x.display());
  d.inj.MouseMove(0.5, 0.5);
  // 160 different CJK characters: far more than the server's spare keycodes, so bindings
  // are reused while the text is typed.
  std::string text;
  for (uint32_t cp = 0x4E00; cp < 0x4E00 + 160; cp++) {
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  d.inj.Text(text);
  int none = -1;
  EXPECT_EQ(t.client.waitTyped(text.size(), 15s), text);
  t.client.typed(&none);
  EXPECT_EQ(none, 0) << "key presses on a keycode without a keysym";
}

TEST(X11Input, ReconnectsWhenTheServerComesBack) {
  logCapture logs;
  // Servers started without a number take the lowest free one, so a test running beside
  // this one could take ours while it is down: use a number far above theirs.
  std::unique_ptr<xvfb> x;
  for (int n = 400 + getpid() % 200; n < 1000 && !(x && x->ok()); n += 7) x = std::make_unique<xvfb>("640x480x24", n);
  ASSERT_TRUE(x->ok());
  int number = x->number();
  std::string name = x->display();
  desktop d(name);
  d.inj.MouseMove(1, 1);
  EXPECT_TRUE(waitPointer(name, 639, 479));
  ASSERT_EQ(logs.count("injection attached to input desktop"), 1);
  x.reset();  // the server goes away
  std::this_thread::sleep_for(100ms);
  d.inj.MouseMove(0.1, 0.1);  // lost: logged, not fatal
  std::this_thread::sleep_for(300ms);
  x = std::make_unique<xvfb>("640x480x24", number);
  ASSERT_TRUE(x->ok());
  auto end = std::chrono::steady_clock::now() + 3s;
  int px = -1, py = -1;
  while (std::chrono::steady_clock::now() < end) {
    d.inj.MouseMove(0, 0);
    std::this_thread::sleep_for(100ms);
    if (pointerAt(name, px, py) && px == 0 && py == 0) break;
  }
  EXPECT_EQ(px, 0);
  EXPECT_EQ(py, 0);
  std::string all;
  for (auto& l : logs.lines()) all += l;
  EXPECT_EQ(logs.count("injection attached to input desktop"), 2) << all;
  EXPECT_GE(logs.count("norvale-webrtc-host: SendInput injected 0/1 events: "), 1) << all;
}

TEST(X11Clipboard, BothWaysWithXclip) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  x11Clipboard clip(x.display());
  cachedClipboard cache(std::shared_ptr<clipboardSource>(&clip, [](clipboardSource*) {}));
  std::string text = "unset";
  ASSERT_TRUE(cache.readClipboard(text));  // nobody owns it yet
  EXPECT_EQ(text, "");

  ASSERT_TRUE(cache.writeClipboard("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  std::string out;
  EXPECT_EQ(runOn(x.display(), "xclip -o -selection clipboard", &out), 0);
  EXPECT_EQ(out, "h\xC3\xA9llo \xF0\x9F\x98\x80");
  runOn(x.display(), "xclip -o -selection clipboard -t TARGETS", &out);
  EXPECT_NE(out.find("UTF8_STRING"), std::string::npos);
  runOn(x.display(), "xclip -o -selection clipboard -t STRING", &out);
  EXPECT_EQ(out, "h\xE9llo ?");
  ASSERT_TRUE(cache.readClipboard(text));
  EXPECT_EQ(text, "h\xC3\xA9llo \xF0\x9F\x98\x80");

  uint64_t before = clip.changeCount();
  EXPECT_EQ(runOn(x.display(), "printf 'from xclip' | xclip -i -selection clipboard >/dev/null 2>&1"), 0);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (clip.changeCount() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GT(clip.changeCount(), before);
  ASSERT_TRUE(cache.readClipboard(text));
  EXPECT_EQ(text, "from xclip");
}

TEST(X11Clipboard, LargeTextsUseIncrBothWays) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  x11Clipboard clip(x.display());
  std::string big;
  for (int i = 0; big.size() < (3u << 20); i++) big += "line " + std::to_string(i) + " \xC3\xA4\n";
  ASSERT_TRUE(clip.write(big));
  std::string out;
  EXPECT_EQ(runOn(x.display(), "xclip -o -selection clipboard", &out), 0);
  EXPECT_EQ(out.size(), big.size());
  EXPECT_TRUE(out == big);

  std::string path = "/tmp/norvale-clip-" + std::to_string(getpid());
  std::string other = big;
  std::reverse(other.begin(), other.end());  // still valid bytes for the test's purpose
  std::ofstream(path, std::ios::binary) << other;
  EXPECT_EQ(runOn(x.display(), "xclip -i -selection clipboard " + path + " >/dev/null 2>&1"), 0);
  std::string text;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (clip.read(text) && text == other) break;  // our own text until xclip owns it
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text.size(), other.size());
  EXPECT_TRUE(text == other);
  unlink(path.c_str());
}

namespace {
// Another client that takes the CLIPBOARD selection and never answers a request for it.
struct silentOwner {
  explicit silentOwner(const std::string& display) {
    // A server that has just started sometimes refuses a connection.
    for (int i = 0; i < 10 && !dpy; i++) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      dpy = XOpenDisplay(display.c_str());
    }
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False), win, CurrentTime);
    XSync(dpy, False);
  }
  ~silentOwner() {
    if (dpy) XCloseDisplay(dpy);
  }
  // Waits for the next event of the given type.
  bool next(int type, std::chrono::milliseconds wait = 5s) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == type) return true;
      }
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return false;
  }
  Display* dpy = nullptr;
  Window win = None;
};
}  // namespace

TEST(X11Clipboard, DeviceTextGoesBeforeAReadStuckOnItsOwner) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  // The owner's answer is waited for far longer than a device's write may wait.
  x11Clipboard clip(x.display(), 60s);
  silentOwner owner(x.display());
  ASSERT_TRUE(owner.dpy);
  bool readOK = true;
  std::thread reader([&] {
    std::string text;
    readOK = clip.read(text);
  });
  ASSERT_TRUE(owner.next(SelectionRequest));  // the read now waits on the owner
  EXPECT_TRUE(clip.write("from device"));
  reader.join();
  EXPECT_FALSE(readOK);  // stopped in favour of the write
  EXPECT_TRUE(owner.next(SelectionClear));
  std::string out;
  EXPECT_EQ(runOn(x.display(), "xclip -o -selection clipboard", &out), 0);
  EXPECT_EQ(out, "from device");
}

TEST(X11Clipboard, WriteGivenUpOnNeverLands) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  x11Clipboard clip(x.display());
  ASSERT_TRUE(clip.write("first"));
  kill(x.pid(), SIGSTOP);  // the server stops answering
  EXPECT_FALSE(clip.write("given up"));
  kill(x.pid(), SIGCONT);
  std::string text;
  ASSERT_TRUE(clip.read(text));  // runs after whatever the thread still had to do
  EXPECT_EQ(text, "first");
  std::string out;
  EXPECT_EQ(runOn(x.display(), "xclip -o -selection clipboard", &out), 0);
  EXPECT_EQ(out, "first");
  EXPECT_TRUE(clip.write("second"));
  EXPECT_EQ(runOn(x.display(), "xclip -o -selection clipboard", &out), 0);
  EXPECT_EQ(out, "second");
}

TEST(X11Clipboard, PictureOnlyReadsAsEmptyText) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  x11Clipboard clip(x.display());
  std::string path = "/tmp/norvale-png-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  EXPECT_EQ(runOn(x.display(), "xclip -i -selection clipboard -t image/png " + path + " >/dev/null 2>&1"), 0);
  std::this_thread::sleep_for(200ms);
  std::string text = "unset";
  EXPECT_TRUE(clip.read(text));
  EXPECT_EQ(text, "");
  unlink(path.c_str());
}

TEST(X11Clipboard, AnnouncersOverTheRealClipboard) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  auto clip = std::make_shared<x11Clipboard>(x.display());
  closeSignal closed;
  outlet out;
  announcerConfig c;
  c.clipboardSync = true;
  c.deliver = [&](const std::string& k, const std::string& t) { return out.deliver(k, t); };
  c.waitClosed = closed.waiter();
  c.clipboard = std::make_shared<cachedClipboard>(clip);
  announcers a(c);
  std::thread t([&] { a.clipboardSync(); });
  a.applyClipboard("from the device");
  std::string got;
  runOn(x.display(), "xclip -o -selection clipboard", &got);
  EXPECT_EQ(got, "from the device");
  runOn(x.display(), "printf 'from the host' | xclip -i -selection clipboard >/dev/null 2>&1");
  std::this_thread::sleep_for(900ms);
  closed.raise();
  t.join();
  EXPECT_EQ(out.of("clipboard"), (std::vector<std::string>{"{\"s\":\"from the host\",\"t\":\"clipboard\"}"}));
}

TEST(X11Pointer, PositionAndShapeNames) {
  xvfb x;
  ASSERT_TRUE(x.ok());
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  // A window whose cursor carries a theme name, as toolkits name theirs.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 200, 200, 0, 0, 0);
  Cursor hand = XCreateFontCursor(d, XC_hand2);
  XFixesSetCursorName(d, hand, "hand2");
  XDefineCursor(d, w, hand);
  XMapRaised(d, w);
  XSync(d, False);
  x11Cursor cur(x.display());
  runOn(x.display(), "xdotool mousemove 150 160");
  double px = 0, py = 0;
  ASSERT_TRUE(cur.position(px, py));
  EXPECT_EQ(px, 150);
  EXPECT_EQ(py, 160);
  EXPECT_EQ(cur.shape(), "hand");
  XFixesSetCursorName(d, hand, "xterm");
  XDefineCursor(d, w, None);
  Cursor text = XCreateFontCursor(d, XC_xterm);
  XFixesSetCursorName(d, text, "xterm");
  XDefineCursor(d, w, text);
  XSync(d, False);
  EXPECT_EQ(cur.shape(), "ibeam");
  XCloseDisplay(d);
}

TEST(X11Pointer, CursorLoopFollowsInjectedMoves) {
  xvfb x("1000x500x24");
  ASSERT_TRUE(x.ok());
  auto bounds = std::make_shared<x11DisplayBounds>(x.display());
  auto geometry = std::make_shared<displayMap>(bounds);
  closeSignal closed;
  outlet out;
  announcerConfig c;
  c.deliver = [&](const std::string& k, const std::string& t) { return out.deliver(k, t); };
  c.waitClosed = closed.waiter();
  c.pointer = std::make_shared<mappedPointer>(geometry, std::make_shared<x11Cursor>(x.display()));
  announcers a(c);
  inputInjector inj(geometry, x11InputSinkFactory(x.display()));
  inj.MouseMove(0, 0);
  ASSERT_TRUE(waitPointer(x.display(), 0, 0));
  std::thread t([&] { a.cursorLoop(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(out.of("cursor").size(), 1u);  // still: one message
  inj.MouseMove(1, 1);
  std::this_thread::sleep_for(200ms);
  closed.raise();
  t.join();
  auto msgs = out.of("cursor");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].substr(0, 39), "{\"t\":\"cursor\",\"x\":0.0000,\"y\":0.0000,\"c\"");
  EXPECT_EQ(msgs[1].substr(0, 39), "{\"t\":\"cursor\",\"x\":1.0000,\"y\":1.0000,\"c\"");
}

TEST(X11Displays, MonitorAndVirtualScreen) {
  xvfb x("1600x900x24");
  ASSERT_TRUE(x.ok());
  auto bounds = std::make_shared<x11DisplayBounds>(x.display());
  displayMap m(bounds);
  auto rects = m.displayRects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (screenRect{0, 0, 1600, 900}));
  screenRect r;
  ASSERT_TRUE(m.virtualScreen(r));
  EXPECT_EQ(r, (screenRect{0, 0, 1600, 900}));
  m.setCaptureDisplay(3);
  ASSERT_TRUE(m.captureDisplayRect(r));
  EXPECT_EQ(r, (screenRect{0, 0, 1600, 900}));
}

TEST(X11Displays, NoServerMeansNoGeometry) {
  x11DisplayBounds bounds(":1999");
  screenRect r;
  EXPECT_FALSE(bounds.virtualScreen(r));
  EXPECT_TRUE(bounds.monitors().empty());
  x11Cursor cur(":1999");
  double px, py;
  EXPECT_FALSE(cur.position(px, py));
  EXPECT_EQ(cur.shape(), "");
}

TEST(CursorNames, ThemeNamesMapToTheThirteenShapes) {
  EXPECT_EQ(cursorShapeName("left_ptr"), "arrow");
  EXPECT_EQ(cursorShapeName("default"), "arrow");
  EXPECT_EQ(cursorShapeName("xterm"), "ibeam");
  EXPECT_EQ(cursorShapeName("text"), "ibeam");
  EXPECT_EQ(cursorShapeName("watch"), "wait");
  EXPECT_EQ(cursorShapeName("crosshair"), "cross");
  EXPECT_EQ(cursorShapeName("sb_up_arrow"), "uparrow");
  EXPECT_EQ(cursorShapeName("nwse-resize"), "sizenwse");
  EXPECT_EQ(cursorShapeName("nesw-resize"), "sizenesw");
  EXPECT_EQ(cursorShapeName("sb_h_double_arrow"), "sizewe");
  EXPECT_EQ(cursorShapeName("sb_v_double_arrow"), "sizens");
  EXPECT_EQ(cursorShapeName("fleur"), "sizeall");
  EXPECT_EQ(cursorShapeName("not-allowed"), "no");
  EXPECT_EQ(cursorShapeName("hand2"), "hand");
  EXPECT_EQ(cursorShapeName("pointer"), "hand");
  EXPECT_EQ(cursorShapeName("progress"), "appstarting");
  EXPECT_EQ(cursorShapeName("left_ptr_watch"), "appstarting");
  EXPECT_EQ(cursorShapeName("pirate"), "");
  EXPECT_EQ(cursorShapeName(""), "");
}
