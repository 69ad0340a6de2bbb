#include "desktop/x11/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/closable_queue.h"
#include "desktop/input.h"
#include "desktop/x11/desktop_x11.h"

namespace norvale {

namespace {

std::string latin1ToUtf8(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8ToLatin1(const std::string& s) {
  std::u16string units = utf16Units(s);
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); i++) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      out.push_back('?');
      i++;  // the pair's second half
    } else {
      out.push_back(u < 0x100 ? static_cast<char>(u) : '?');
    }
  }
  return out;
}

// An INCR transfer to another client is given up after this long without progress.
constexpr auto transferIdle = std::chrono::seconds(5);

struct clipJob {
  bool write = false;
  std::string text;
  bool ok = false;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting: the job is dropped
};

}  // namespace

struct x11Clipboard::impl {
  impl(const std::string& name, std::chrono::milliseconds wait) : answerWait(wait), conn(name) {}
  const std::chrono::milliseconds answerWait;

  // Shared with callers. Locks: mu (the jobs' results) and the queue's own are never held
  // together.
  std::mutex mu;
  std::condition_variable doneCv;
  closableQueue<std::shared_ptr<clipJob>> jobs{maxJobs};  // closed by close()
  std::atomic<uint64_t> seq{0};
  int wake[2] = {-1, -1};

  // The thread's own state.
  x11Conn conn;
  std::shared_ptr<clipJob> current;  // the job being run
  Window win = None;
  bool fixes = false;
  int fixesEvent = 0;
  Atom aClipboard = None, aUtf8 = None, aTargets = None, aIncr = None, aTimestamp = None, aText = None, aProp = None,
       aTimeProp = None, aTextPlain = None;
  std::optional<std::string> owned;
  std::string ownedLatin1;
  bool latin1Ready = false;
  Time ownTime = CurrentTime;
  size_t chunk = incrChunk;

  struct transfer {
    Atom type = None;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    bool finished = false;  // the zero-length end has been written
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::pair<Window, Atom>, transfer> transfers;

  void finish(const std::shared_ptr<clipJob>& j, bool ok) {
    {
      std::lock_guard<std::mutex> lk(mu);
      j->ok = ok;
      j->done = true;
    }
    doneCv.notify_all();
  }

  void failPending() {
    for (auto& j : jobs.takeAll()) finish(j, false);
  }

  bool hasJobs() { return jobs.size() > 0; }

  // The running job is to stop: its caller gave up, or it is a read and a write waits
  // (a device's text goes first; the read's answer would be out of date anyway).
  bool currentStale() {
    if (!current) return false;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (current->abandoned) return true;
      if (current->write) return false;
    }
    return jobs.any([](const std::shared_ptr<clipJob>& j) { return j->write; });
  }

  bool isClosed() { return jobs.closed(); }

  void drainWake() {
    char buf[64];
    while (::read(wake[0], buf, sizeof buf) > 0) {}
  }

  void setup() {
    Display* d = conn.dpy();
    win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win, PropertyChangeMask);
    aClipboard = XInternAtom(d, "CLIPBOARD", False);
    aUtf8 = XInternAtom(d, "UTF8_STRING", False);
    aTargets = XInternAtom(d, "TARGETS", False);
    aIncr = XInternAtom(d, "INCR", False);
    aTimestamp = XInternAtom(d, "TIMESTAMP", False);
    aText = XInternAtom(d, "TEXT", False);
    aTextPlain = XInternAtom(d, "text/plain;charset=utf-8", False);
    aProp = XInternAtom(d, "NORVALE_CLIPBOARD", False);
    aTimeProp = XInternAtom(d, "NORVALE_TIME", False);
    int err = 0;
    fixes = XFixesQueryExtension(d, &fixesEvent, &err);
    if (fixes)
      XFixesSelectSelectionInput(d, win, aClipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    long maxReq = XExtendedMaxRequestSize(d);
    if (maxReq == 0) maxReq = XMaxRequestSize(d);
    size_t maxBytes = static_cast<size_t>(maxReq) * 4;
    chunk = maxBytes > 4096 + 1024 ? std::min(incrChunk, maxBytes - 1024) : 4096;
    owned.reset();
    transfers.clear();
    XFlush(d);
    // A new connection may have missed changes: count one.
    seq.store(fixes ? seq.load() + 1 : 0);
  }

  void run() {
    while (!isClosed()) {
      Display* d = conn.get(std::chrono::milliseconds(1000));
      // A request waiting: a refused connection is tried again a few times, 50 ms apart.
      for (int i = 0; !d && i < 5 && hasJobs(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        d = conn.get(std::chrono::milliseconds(0));
      }
      if (!d) {
        failPending();
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, 250);
        drainWake();
        continue;
      }
      if (conn.fresh()) setup();
      pump();
      runJobs();
      expireTransfers();
      XFlush(d);
      if (conn.lost()) {
        owned.reset();
        transfers.clear();
        seq.store(0);
        continue;
      }
      if (XPending(d) > 0) continue;
      pollfd ps[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(ps, 2, 250);
      drainWake();
    }
    failPending();
    conn.close();
  }

  void pump() {
    Display* d = conn.dpy();
    while (!conn.lost() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
  }

  void runJobs() {
    for (;;) {
      // Writes first, then the oldest read.
      auto next = jobs.tryPopFirst([](const std::shared_ptr<clipJob>& q) { return q->write; });
      if (!next) next = jobs.tryPop();
      if (!next) return;
      std::shared_ptr<clipJob> j = std::move(*next);
      current = j;
      bool ok = false;
      if (j->write) {
        ok = own(j->text);
      } else {
        std::string text;
        ok = readText(text);
        if (ok) j->text = std::move(text);
      }
      current.reset();
      finish(j, ok && !conn.lost());
    }
  }

  void handle(XEvent& ev) {
    Display* d = conn.dpy();
    if (fixes && ev.type == fixesEvent + XFixesSelectionNotify) {
      auto& fe = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (fe.selection == aClipboard) {
        seq.fetch_add(1);
        if (fe.owner != win) owned.reset();
      }
      return;
    }
    switch (ev.type) {
      case SelectionClear:
        if (ev.xselectionclear.selection == aClipboard) owned.reset();
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case PropertyNotify:
        if (ev.xproperty.window != win && ev.xproperty.state == PropertyDelete)
          advance(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
    (void)d;
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* d = conn.dpy();
    XEvent reply{};
    XSelectionEvent& ne = reply.xselection;
    ne.type = SelectionNotify;
    ne.send_event = True;
    ne.display = d;
    ne.requestor = req.requestor;
    ne.selection = req.selection;
    ne.target = req.target;
    ne.property = None;
    ne.time = req.time;
    Atom prop = req.property == None ? req.target : req.property;
    if (req.selection == aClipboard && owned) {
      if (req.target == aTargets) {
        Atom list[] = {aTargets, aTimestamp, aUtf8, aTextPlain, aText, XA_STRING};
        XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        sizeof list / sizeof list[0]);
        ne.property = prop;
      } else if (req.target == aTimestamp) {
        long t = static_cast<long>(ownTime);
        XChangeProperty(d, req.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                        1);
        ne.property = prop;
      } else if (req.target == aUtf8 || req.target == aText || req.target == aTextPlain) {
        sendData(req.requestor, prop, req.target == aTextPlain ? aTextPlain : aUtf8,
                 std::make_shared<const std::string>(*owned));
        ne.property = prop;
      } else if (req.target == XA_STRING) {
        if (!latin1Ready) {
          ownedLatin1 = utf8ToLatin1(*owned);
          latin1Ready = true;
        }
        sendData(req.requestor, prop, XA_STRING, std::make_shared<const std::string>(ownedLatin1));
        ne.property = prop;
      }
    }
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
  }

  void sendData(Window w, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    Display* d = conn.dpy();
    if (data->size() <= chunk) {
      XChangeProperty(d, w, prop, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return;
    }
    XSelectInput(d, w, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(d, w, prop, aIncr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    transfers[{w, prop}] = transfer{type, std::move(data), 0, false, std::chrono::steady_clock::now()};
  }

  // The requestor deleted the property: the next chunk, or the zero-length end.
  void advance(Window w, Atom prop) {
    auto it = transfers.find({w, prop});
    if (it == transfers.end()) return;
    Display* d = conn.dpy();
    auto& t = it->second;
    if (t.finished) {
      dropTransfer(it);
      return;
    }
    size_t n = std::min(chunk, t.data->size() - t.offset);
    XChangeProperty(d, w, prop, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data->data() + t.offset), static_cast<int>(n));
    t.offset += n;
    if (n == 0) t.finished = true;
    t.at = std::chrono::steady_clock::now();
  }

  void dropTransfer(std::map<std::pair<Window, Atom>, transfer>::iterator it) {
    Window w = it->first.first;
    transfers.erase(it);
    for (auto& [key, t] : transfers)
      if (key.first == w) return;
    XSelectInput(conn.dpy(), w, NoEventMask);
  }

  void expireTransfers() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
      auto next = std::next(it);
      if (now - it->second.at > transferIdle) dropTransfer(it);
      it = next;
    }
  }

  // Waits for an event that pred accepts, handling every other event meanwhile; gives up at
  // the deadline or when the running job is to stop.
  bool waitFor(const std::function<bool(const XEvent&)>& pred, std::chrono::steady_clock::time_point deadline,
               XEvent& out) {
    Display* d = conn.dpy();
    for (;;) {
      while (!conn.lost() && XPending(d) > 0) {
        XNextEvent(d, &out);
        if (pred(out)) return true;
        handle(out);
      }
      if (conn.lost() || currentStale()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ps[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(ps, 2, static_cast<int>(left.count()) + 1);
      if (ps[1].revents & POLLIN) drainWake();
    }
  }

  Time serverTime() {
    Display* d = conn.dpy();
    XChangeProperty(d, win, aTimeProp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    auto pred = [this](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == aTimeProp;
    };
    if (waitFor(pred, std::chrono::steady_clock::now() + answerWait, ev)) return ev.xproperty.time;
    return CurrentTime;
  }

  bool own(const std::string& text) {
    Display* d = conn.dpy();
    Time t = serverTime();
    if (currentStale()) return false;  // the caller gave up: the clipboard stays as it is
    owned = text;
    latin1Ready = false;
    ownedLatin1.clear();
    ownTime = t;
    XSetSelectionOwner(d, aClipboard, win, ownTime);
    bool ok = XGetSelectionOwner(d, aClipboard) == win;
    if (!ok) owned.reset();
    return ok;
  }

  bool readText(std::string& out) {
    Display* d = conn.dpy();
    Window owner = XGetSelectionOwner(d, aClipboard);
    if (owner == win && owned) {
      out = *owned;
      return true;
    }
    if (owner == None) {
      out.clear();
      return true;
    }
    for (Atom target : {aUtf8, static_cast<Atom>(XA_STRING)}) {
      int r = convert(target, out);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    out.clear();  // the owner offers no text
    return true;
  }

  // 1: text read; 0: the owner refused this target; -1: failed.
  int convert(Atom target, std::string& out) {
    Display* d = conn.dpy();
    XDeleteProperty(d, win, aProp);
    XConvertSelection(d, aClipboard, target, aProp, win, CurrentTime);
    XEvent ev;
    auto isNotify = [this](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == aClipboard;
    };
    if (!waitFor(isNotify, std::chrono::steady_clock::now() + answerWait, ev)) return -1;
    if (ev.xselection.property == None) return 0;
    Atom type = None;
    std::string data;
    bool more = false;
    if (!takeProperty(type, data, more)) return -1;
    if (type == aIncr) {
      data.clear();
      Atom chunkType = None;
      auto isNewValue = [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == aProp &&
               e.xproperty.state == PropertyNewValue;
      };
      for (;;) {
        if (!waitFor(isNewValue, std::chrono::steady_clock::now() + answerWait, ev)) return -1;
        std::string part;
        Atom t = None;
        if (!takeProperty(t, part, more)) return -1;
        if (part.empty()) break;
        chunkType = t;
        data += part;
        if (data.size() > maxText) {
          XDeleteProperty(d, win, aProp);
          return -1;
        }
      }
      type = chunkType;
    } else if (more) {
      return -1;  // larger than maxText
    }
    if (type == XA_STRING) {
      out = latin1ToUtf8(reinterpret_cast<const unsigned char*>(data.data()), data.size());
      return 1;
    }
    if (type == aUtf8 || type == aText || type == aTextPlain || (type == None && data.empty())) {
      out = std::move(data);
      return 1;
    }
    return 0;
  }

  // Reads and deletes our property; more is set when it held more than maxText bytes.
  bool takeProperty(Atom& type, std::string& data, bool& more) {
    Display* d = conn.dpy();
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* p = nullptr;
    if (XGetWindowProperty(d, win, aProp, 0, static_cast<long>(maxText / 4 + 1), True, AnyPropertyType, &type, &format,
                           &n, &after, &p) != Success)
      return false;
    if (p) {
      size_t bytes = format == 32 ? n * sizeof(long) : n * static_cast<size_t>(format / 8);
      data.assign(reinterpret_cast<char*>(p), bytes);
      XFree(p);
    }
    more = after > 0;
    if (more) XDeleteProperty(d, win, aProp);
    return true;
  }
};

x11Clipboard::x11Clipboard(const std::string& displayName, std::chrono::milliseconds answerWait)
    : p_(std::make_shared<impl>(displayName, answerWait)) {
  if (pipe2(p_->wake, O_CLOEXEC | O_NONBLOCK) != 0) p_->wake[0] = p_->wake[1] = -1;
  thread_ = std::thread([p = p_] { p->run(); });
}

x11Clipboard::~x11Clipboard() {
  close();
  if (p_->wake[0] >= 0) ::close(p_->wake[0]);
  if (p_->wake[1] >= 0) ::close(p_->wake[1]);
}

void x11Clipboard::close() {
  std::call_once(closeOnce_, [&] {
    // The jobs still queued fail at once rather than at their callers' deadlines.
    for (auto& j : p_->jobs.close()) p_->finish(j, false);
    if (p_->wake[1] >= 0) (void)!::write(p_->wake[1], "x", 1);
    if (thread_.joinable()) thread_.join();
  });
}

uint64_t x11Clipboard::changeCount() { return p_->seq.load(); }

// Queues a job and waits at most wait for it. A job whose caller gave up is taken out of the
// queue, or stopped and dropped by the thread if it is running.
static bool postJob(x11Clipboard::impl& p, const std::shared_ptr<clipJob>& j, std::chrono::milliseconds wait) {
  auto queued = j;
  if (p.jobs.push(std::move(queued)) != decltype(p.jobs)::pushResult::queued) return false;  // closed, or full
  if (p.wake[1] >= 0) (void)!::write(p.wake[1], "x", 1);
  {
    std::unique_lock<std::mutex> lk(p.mu);
    if (p.doneCv.wait_for(lk, wait, [&] { return j->done; })) return j->ok;
    j->abandoned = true;
  }
  p.jobs.remove(j);
  if (p.wake[1] >= 0) (void)!::write(p.wake[1], "x", 1);
  return false;
}

bool x11Clipboard::read(std::string& text) {
  auto j = std::make_shared<clipJob>();
  if (!postJob(*p_, j, readWait)) return false;
  std::lock_guard<std::mutex> lk(p_->mu);
  text = j->text;
  return true;
}

bool x11Clipboard::write(const std::string& text) {
  auto j = std::make_shared<clipJob>();
  j->write = true;
  j->text = text;
  return postJob(*p_, j, writeWait);
}

}  // namespace norvale
