// A service for the runtime tests, built on the host's service runtime: "<exe> service run"
// under the service control manager. Its work is the console follower with a stand-in
// broker; every line it would log goes to runtime-service.log beside it. The control codes
// 128 + N stand for a session-change notice with event N (the service control manager lets
// nobody send the real one).
#include <windows.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/session_change.h"
#include "service/win/service_runtime_win.h"

namespace norvale {
namespace {

std::mutex logMu;
std::string logPath;

void note(const std::string& line) {
  std::lock_guard<std::mutex> l(logMu);
  std::ofstream(logPath, std::ios::app) << line << "\n";
}

}  // namespace
}  // namespace norvale

int main(int argc, char** argv) {
  using namespace norvale;
  if (argc < 3 || std::strcmp(argv[1], "service") != 0 || std::strcmp(argv[2], "run") != 0) return 2;
  char self[MAX_PATH];
  std::string exe(self, GetModuleFileNameA(nullptr, self, MAX_PATH));
  logPath = exe.substr(0, exe.find_last_of("\\/") + 1) + "runtime-service.log";

  sessionChangeSignal changes;
  std::thread follower;
  serviceWork work;
  work.log = note;
  work.wake = [&changes] { changes.notify(); };
  work.start = [&] {
    note("work started");
    consoleFollower f = windowsConsoleFollower(note);
    f.setTarget = [](uint32_t n) { note("target " + std::to_string(n)); };
    f.runsIn = [](uint32_t) { return true; };
    f.changed = [](uint32_t n) { note("moved to " + std::to_string(n)); };
    follower = std::thread([f, &changes] { followConsoleSession(f, changes); });
  };
  work.stop = [&] {
    changes.close();
    follower.join();
    note("work stopped");
  };
  work.other = [&work](DWORD code) {
    if (code >= 128 && code < 160) onSessionChange(work, code - 128, 1);
  };
  std::string err = runWindowsService(work);
  if (!err.empty()) note("run: " + err);
  return err.empty() ? 0 : 1;
}
