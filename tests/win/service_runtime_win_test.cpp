// The service runtime: the session names, the console follower with a stand-in session
// source and broker, and a service of the test's own under the service control manager
// (start, running, session notices, stop). Wine has no session-0 isolation and sends no
// real session-change notices: those need a Windows machine with fast user switching.
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/session_change.h"
#include "service/win/service_manager_win.h"
#include "service/win/service_runtime_win.h"
#include "win_test_util.h"

namespace norvale {
namespace {

using testing::besideMe;
using testing::readFile;

TEST(WinServiceRuntime, SessionEventAndStateNames) {
  const std::vector<std::pair<uint32_t, std::string>> events = {
      {1, "CONSOLE_CONNECT"},   {2, "CONSOLE_DISCONNECT"}, {3, "REMOTE_CONNECT"},
      {4, "REMOTE_DISCONNECT"}, {5, "SESSION_LOGON"},      {6, "SESSION_LOGOFF"},
      {7, "SESSION_LOCK"},      {8, "SESSION_UNLOCK"},     {9, "SESSION_REMOTE_CONTROL"},
      {10, "SESSION_CREATE"},   {11, "SESSION_TERMINATE"}, {12, "EVENT_0xc"},
      {0, "EVENT_0x0"}};
  for (const auto& [code, name] : events) {
    SCOPED_TRACE(code);
    EXPECT_EQ(wtsEventName(code), name);
    EXPECT_EQ(wtsEventMovesConsole(code), code == 1 || code == 2 || code == 5 || code == 6);
  }
  const std::vector<std::string> states = {"active", "connected", "connectquery", "shadow", "disconnected",
                                           "idle",   "listen",    "reset",        "down",   "init"};
  for (uint32_t i = 0; i < states.size(); i++) EXPECT_EQ(wtsStateName(i), states[i]);
  EXPECT_EQ(wtsStateName(10), "state10");
}

TEST(WinServiceRuntime, OnlyConsoleMovesWakeTheSupervisor) {
  std::vector<std::string> lines;
  int wakes = 0;
  serviceWork w;
  w.log = [&](const std::string& l) { lines.push_back(l); };
  w.wake = [&] { wakes++; };
  for (uint32_t e = 1; e <= 12; e++) {
    SCOPED_TRACE(e);
    lines.clear();
    int before = wakes;
    onSessionChange(w, e, 1);
    ASSERT_GE(lines.size(), 2u);
    char want[96];
    std::snprintf(want, sizeof want, "[diag] session-change %s (event=0x%x)", wtsEventName(e).c_str(), e);
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(lines[1].rfind("[diag] on " + wtsEventName(e) + ": ", 0), 0u) << lines[1];
    EXPECT_EQ(wakes - before, wtsEventMovesConsole(e) ? 1 : 0);
  }
}

// A stand-in platform and broker for the follower, stepped by the test.
struct followerStage {
  std::mutex mu;
  std::condition_variable cv;
  std::string active = "1";
  bool running = true;
  std::vector<std::string> lines;

  consoleFollower follower() {
    consoleFollower f;
    f.activeSession = [this](std::string& a) {
      std::lock_guard<std::mutex> l(mu);
      a = active;
      return std::string();
    };
    f.number = [](const std::string& s) { return static_cast<uint32_t>(std::stoul(s)); };
    f.setTarget = [this](uint32_t n) { add("target " + std::to_string(n)); };
    f.runsIn = [this](uint32_t) {
      std::lock_guard<std::mutex> l(mu);
      return running;
    };
    f.changed = [this](uint32_t n) { add("moved to " + std::to_string(n)); };
    f.logSessions = [this](const std::string& c) { add("sessions: " + c); };
    f.log = [this](const std::string& l) { add(l); };
    return f;
  }
  void add(const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(l);
    cv.notify_all();
  }
  // Waits until there are n lines; the lines from `from` on.
  std::vector<std::string> until(size_t n, size_t from) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return lines.size() >= n; });
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  }
};

TEST(WinServiceRuntime, FollowerMovesTheWorkerOnlyToANewConsoleSession) {
  followerStage st;
  sessionChangeSignal changes;
  std::thread t([&] { followConsoleSession(st.follower(), changes); });
  EXPECT_EQ(st.until(2, 0),
            (std::vector<std::string>{"target 1", "sessions: broker supervise: initial console session 1"}));
  struct step {
    const char* name;
    std::string active;
    bool running;
    std::vector<std::string> want;
  };
  const std::vector<step> steps = {
      {"lock: same session",
       "1",
       true,
       {"[diag] session-change but console session unchanged (1); keeping worker (peer stays up)"}},
      {"console disconnected",
       "",
       true,
       {"[diag] session-change: no active console session yet; waiting for it to settle"}},
      {"another user at the console",
       "2",
       true,
       {"active console session 1\u21922 \u2192 relaunch worker in new session (PeerConnection stays up, no "
        "reconnect)",
        "sessions: console session 1\u21922", "moved to 2"}},
      {"same session, its worker gone",
       "2",
       false,
       {"[diag] session-change: console session 2 unchanged, its worker not running; starting one", "moved to 2"}},
  };
  size_t at = 2;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    {
      std::lock_guard<std::mutex> l(st.mu);
      st.active = s.active;
      st.running = s.running;
    }
    changes.notify();
    EXPECT_EQ(st.until(at + s.want.size(), at), s.want);
    at += s.want.size();
  }
  changes.close();
  t.join();
}

bool waitLog(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 400; i++) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    Sleep(25);
  }
  return false;
}

TEST(WinServiceRuntime, ServiceRunsUnderTheManagerAndFollowsNotices) {
  if (!testing::serviceStartsTested()) GTEST_SKIP() << "starting a service under wine: run with NORVALE_WINE_SCM=1";
  const std::string log = besideMe("runtime-service.log");
  std::filesystem::remove(log);
  std::string err;
  auto m = scmServiceManager::connect(err, "NorvaleRuntimeTest", "Norvale runtime test");
  ASSERT_TRUE(m) << err;
  bool there = false;
  ASSERT_EQ(m->installed(there), "");
  if (there) {
    (void)m->stop();
    ASSERT_EQ(m->remove(), "");
  }
  ASSERT_EQ(m->create(besideMe("win_runtime_service.exe")), "");
  // Right after wine's start-up its manager may hold the database lock for a while (it starts
  // its own services): the start waits that out.
  std::string started = m->start();
  for (int i = 0; i < 5 && started.find("locked") != std::string::npos; i++) started = m->start();
  ASSERT_EQ(started, "");
  ASSERT_EQ(m->waitState(4, std::chrono::seconds(20)), "");
  EXPECT_TRUE(waitLog(log, "sessions") || waitLog(log, "initial console session")) << readFile(log);

  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"NorvaleRuntimeTest", SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
  ASSERT_NE(svc, nullptr);
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE));
  // A lock is only logged; a console connect wakes the follower, which rereads the session.
  ASSERT_TRUE(ControlService(svc, 128 + 7, &st));
  EXPECT_TRUE(waitLog(log, "[diag] session-change SESSION_LOCK (event=0x7)")) << readFile(log);
  ASSERT_TRUE(ControlService(svc, 128 + 1, &st));
  EXPECT_TRUE(waitLog(log, "[diag] session-change CONSOLE_CONNECT (event=0x1)")) << readFile(log);
  EXPECT_TRUE(waitLog(log, "keeping worker (peer stays up)") || waitLog(log, "moved to")) << readFile(log);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  ASSERT_EQ(m->stop(), "");
  ASSERT_EQ(m->waitState(1, std::chrono::seconds(20)), "");
  const std::string text = readFile(log);
  EXPECT_NE(text.find("work started"), std::string::npos) << text;
  EXPECT_NE(text.find("work stopped"), std::string::npos) << text;
  // One reread, for the console connect; the lock woke nothing.
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("session-change but") + count("moved to"), 1u) << text;
  EXPECT_EQ(m->remove(), "");
}

TEST(WinServiceRuntime, AProcessNotStartedByTheManagerIsToldSo) {
  serviceWork w;
  w.log = [](const std::string&) {};
  w.start = [] {};
  w.stop = [] {};
  bool notConnected = false;
  std::string err = runWindowsService(w, &notConnected);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(notConnected) << err;
}

}  // namespace
}  // namespace norvale
