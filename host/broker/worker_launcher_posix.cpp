// The plain worker child of the broker.
#include "broker/worker_manager.h"

namespace norvale {

localWorkerLauncher::localWorkerLauncher(std::string exe, std::vector<std::string> args)
    : exe_(std::move(exe)), args_(std::move(args)) {}

std::shared_ptr<workerProc> localWorkerLauncher::launch(uint32_t, std::string& err) {
  std::vector<std::string> argv{exe_, "worker"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  spawnOptions so;
  so.inheritStderr = true;  // the worker's lines carry their own tag and stamp
  so.ownGroup = true;       // a worker killed takes its capture and audio children along
  std::shared_ptr<childProcess> child = childProcess::start(argv, so, err);
  if (!child) return nullptr;
  return std::make_shared<workerProc>(
      child->stdinWriter(), [child](uint8_t* b, size_t n, std::string& e) { return child->readStdout(b, n, e); },
      workerProc::readFn(), [child] { child->kill(); }, [child] { child->wait(); });
}

}  // namespace norvale
