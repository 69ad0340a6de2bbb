#include "app/shutdown.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/log.h"

namespace norvale {

void runShutdown(const shutdownSteps& steps, const std::string& logTag, std::chrono::milliseconds limit, int exitCode) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::jthread watchdog([&] {
    std::unique_lock<std::mutex> lk(mu);
    if (cv.wait_for(lk, limit, [&] { return finished; })) return;
    lk.unlock();
    logLine(logTag + "shutdown did not finish within " + durStr(limit) + "; exiting");
    fflush(stderr);
    // Tasks are still running, so destructors must not run under them.
    _exit(exitCode);
  });
  for (auto* step : {&steps.stopAccepting, &steps.closePeers, &steps.closeMedia, &steps.stopServices, &steps.join})
    if (*step) (*step)();
  {
    std::lock_guard<std::mutex> lk(mu);
    finished = true;
  }
  cv.notify_all();
}

}  // namespace norvale
