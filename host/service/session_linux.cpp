#include "service/session_linux.h"

#include <poll.h>

#include <chrono>
#include <type_traits>

#include "app/log.h"
#include "service/sdbus_linux.h"

namespace norvale {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* seatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* sessionIface = "org.freedesktop.login1.Session";

// A method of logind's Manager; its reply in reply, its error in e.
template <typename... Args>
int callManager(sd_bus* b, const char* method, busError& e, busMessage& reply, const char* sig, Args... args) {
  return sd_bus_call_method(b, login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", method, &e.e,
                            &reply.m, sig, args...);
}

std::string getString(sd_bus* b, const char* path, const char* member, std::string& out) {
  busError e;
  char* s = nullptr;
  int r = sd_bus_get_property_string(b, login1, path, sessionIface, member, &e.e, &s);
  if (r < 0) return std::string(member) + ": " + busErrorText(&e.e, r);
  out = s;
  free(s);
  return "";
}

// A (so) or (uo) property's first member; strings are copied out before the reply goes.
template <typename T>
std::string getPairFirst(sd_bus* b, const char* path, const char* iface, const char* member, const char* sig, T& out) {
  busError e;
  busMessage m;
  int r = sd_bus_get_property(b, login1, path, iface, member, &e.e, &m.m, sig);
  if (r < 0) return std::string(member) + ": " + busErrorText(&e.e, r);
  const char* p = nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    const char* s = nullptr;
    r = sd_bus_message_read(m.m, sig, &s, &p);
    if (r >= 0) out = s ? s : "";
  } else {
    r = sd_bus_message_read(m.m, sig, &out, &p);
  }
  if (r < 0) return std::string(member) + ": " + busErrorText(nullptr, r);
  return "";
}

}  // namespace

std::string logindActiveSession(std::string& id) {
  std::string err;
  sdBusPtr b = openSystemBus(err);
  if (!b) return err;
  std::string s;
  if (err = getPairFirst(b.get(), seatPath, "org.freedesktop.login1.Seat", "ActiveSession", "(so)", s); !err.empty())
    return "logind: " + err;
  id = s;
  return "";
}

std::string logindSessionInfo(const std::string& id, logindSession& out) {
  std::string err;
  sdBusPtr b = openSystemBus(err);
  if (!b) return err;
  busError e;
  busMessage reply;
  int r = callManager(b.get(), "GetSession", e, reply, "s", id.c_str());
  if (r < 0) return "logind: session " + id + ": " + busErrorText(&e.e, r);
  const char* path = nullptr;
  if ((r = sd_bus_message_read(reply.m, "o", &path)) < 0) return "logind: " + busErrorText(nullptr, r);
  std::string p = path;
  logindSession s;
  s.id = id;
  if ((err = getString(b.get(), p.c_str(), "Display", s.display)).empty() &&
      (err = getString(b.get(), p.c_str(), "Name", s.user)).empty() &&
      (err = getString(b.get(), p.c_str(), "State", s.state)).empty() &&
      (err = getString(b.get(), p.c_str(), "Class", s.cls)).empty() &&
      (err = getPairFirst(b.get(), p.c_str(), sessionIface, "User", "(uo)", s.uid)).empty() &&
      (err = getPairFirst(b.get(), p.c_str(), sessionIface, "Seat", "(so)", s.seat)).empty()) {
    busError e2;
    r = sd_bus_get_property_trivial(b.get(), login1, p.c_str(), sessionIface, "Leader", &e2.e, 'u', &s.leader);
    if (r < 0) err = "Leader: " + busErrorText(&e2.e, r);
  }
  if (!err.empty()) return "logind: session " + id + ": " + err;
  out = s;
  return "";
}

std::string logindListSessions(std::vector<logindSession>& out) {
  std::string err;
  sdBusPtr b = openSystemBus(err);
  if (!b) return err;
  busError e;
  busMessage reply;
  int r = callManager(b.get(), "ListSessions", e, reply, "");
  if (r < 0) return "logind: ListSessions: " + busErrorText(&e.e, r);
  if ((r = sd_bus_message_enter_container(reply.m, 'a', "(susso)")) < 0) return "logind: " + busErrorText(nullptr, r);
  std::vector<std::string> ids;
  for (;;) {
    const char *id, *user, *seat, *path;
    uint32_t uid;
    r = sd_bus_message_read(reply.m, "(susso)", &id, &uid, &user, &seat, &path);
    if (r < 0) return "logind: " + busErrorText(nullptr, r);
    if (r == 0) break;
    ids.push_back(id);
  }
  out.clear();
  for (const auto& id : ids) {
    logindSession s;
    if (logindSessionInfo(id, s).empty())
      out.push_back(s);
    else {
      s.id = id;  // went away meanwhile: listed by id alone
      out.push_back(s);
    }
  }
  return "";
}

uint32_t sessionNumbers::number(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byId_.find(id);
  if (it != byId_.end()) return it->second;
  ids_.push_back(id);
  return byId_[id] = static_cast<uint32_t>(ids_.size());
}

std::string sessionNumbers::id(uint32_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return n >= 1 && n <= ids_.size() ? ids_[n - 1] : "";
}

logindWatcher::logindWatcher(std::function<void(const std::string&)> changed) : changed_(std::move(changed)) {
  task_ = std::thread([this] { loop(); });
}

logindWatcher::~logindWatcher() {
  close();
  if (task_.joinable()) task_.join();
}

void logindWatcher::close() { closing_ = true; }

namespace {

// The names of the signals seen since the last look.
int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* seen = static_cast<std::vector<std::string>*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  std::string what = member ? member : "signal";
  if (what == "PropertiesChanged") what = "ActiveSession";
  if (what == "NameOwnerChanged") what = "logind owner changed";
  seen->push_back(what);
  return 0;
}

}  // namespace

void logindWatcher::loop() {
  bool announced = false;  // the first connection is not a reconnect
  std::string lastErr;
  while (!closing_) {
    std::string err;
    sdBusPtr b = openSystemBus(err);
    std::vector<std::string> fired;
    int r = 0;
    if (b) {
      const char* matches[] = {
          "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1/seat/seat0',"
          "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
          "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
          "member='SessionNew'",
          "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
          "member='SessionRemoved'",
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
          "arg0='org.freedesktop.login1'",
      };
      for (const char* m : matches)
        if (r >= 0) r = sd_bus_add_match(b.get(), nullptr, m, onSignal, &fired);
      if (r < 0) err = "add match: " + busErrorText(nullptr, r);
    }
    if (b && err.empty()) {
      if (announced || !lastErr.empty()) {
        logLine("norvale-broker: logind watch connected again");
        changed_("reconnect");  // anything may have changed while the bus was away
      }
      announced = true;
      lastErr.clear();
      while (!closing_) {
        r = sd_bus_process(b.get(), nullptr);
        if (r < 0) {
          err = "bus: " + busErrorText(nullptr, r);
          break;
        }
        std::vector<std::string> seen;
        seen.swap(fired);
        for (const auto& what : seen) changed_(what);
        if (r > 0) continue;
        r = sd_bus_wait(b.get(), 250 * 1000);
        if (r < 0) {
          err = "bus wait: " + busErrorText(nullptr, r);
          break;
        }
      }
    }
    if (closing_) break;
    if (err != lastErr) logLine("norvale-broker: logind watch: " + err + "; reconnecting");
    lastErr = err;
    // One attempt per second while the bus is away; the close is seen within 250 ms.
    for (int i = 0; i < 4 && !closing_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace norvale
