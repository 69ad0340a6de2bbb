// logind over D-Bus: the active session of seat0, the session list, and a watcher that
// reports every change that can move the active session.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvale {

struct logindSession {
  std::string id;
  uint32_t uid = 0;
  std::string user;
  std::string display;  // "" for a session without X display
  uint32_t leader = 0;
  std::string state;  // "active", "online", "closing"
  std::string cls;    // "user", "greeter", …
  std::string seat;
};

// Each read opens its own connection to the system bus, so a restarted logind or a
// dropped bus costs nothing but the one failed read. "" or the error.
[[nodiscard]] std::string logindActiveSession(std::string& id);  // seat0's; "" id when none
[[nodiscard]] std::string logindSessionInfo(const std::string& id, logindSession& out);
[[nodiscard]] std::string logindListSessions(std::vector<logindSession>& out);

// logind's session ids ("2", "c1") as the small numbers that the worker manager carries.
// Numbers start at 1 and are never reused; 0 stands for "the active session".
class sessionNumbers {
 public:
  uint32_t number(const std::string& id);
  // "" for an unknown number.
  std::string id(uint32_t n);

 private:
  std::mutex mu_;
  std::map<std::string, uint32_t> byId_;
  std::vector<std::string> ids_;
};

// Watches seat0's ActiveSession, SessionNew, SessionRemoved and logind's owner on the
// system bus; calls changed with the signal's name (never under a lock) after each, and
// with "reconnect" after every reconnect. close ends the task; it is idempotent.
class logindWatcher {
 public:
  explicit logindWatcher(std::function<void(const std::string&)> changed);
  ~logindWatcher();
  void close();

 private:
  void loop();
  std::function<void(const std::string&)> changed_;
  std::atomic<bool> closing_{false};
  std::thread task_;
};

}  // namespace norvale
