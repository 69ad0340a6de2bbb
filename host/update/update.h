// The host updater: checks the signed manifest in the background, tells every device
// whether a newer release exists, and installs it when the controlling device asks. Also
// the `update` command, which checks or downloads from the command line.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/data_dir.h"
#include "update/hostupdate.h"
#include "session/peers.h"

namespace norvale {

// Download and start of an installer.
class updateInstaller {
 public:
  virtual ~updateInstaller() = default;
  // Fetches the release's installer; its path in `path`, or the error text.
  [[nodiscard]] virtual std::string download(const hostupdate::Context& ctx, const hostupdate::Release& r,
                                             std::string& path) = 0;
  // Starts the installer detached from this process, without waiting for it.
  [[nodiscard]] virtual std::string launch(const std::string& path, const hostupdate::Release& r) = 0;
};

// One command as an argument vector (the program's absolute path first).
using commandLine = std::vector<std::string>;

// Starts programs for the installer.
class commandRunner {
 public:
  virtual ~commandRunner() = default;
  // Runs the commands one after another, whatever each one's result, in a process of its
  // own that outlives this one (new session, no terminal, standard input from /dev/null,
  // standard output and error appended to logPath). Does not wait; the id of that process
  // in `pid`, or the error text.
  [[nodiscard]] virtual std::string startChain(const std::vector<commandLine>& chain, const std::string& logPath,
                                               int& pid) = 0;
};
std::shared_ptr<commandRunner> posixCommandRunner();

// The installer chain on Linux: the package installed with dpkg, then the service
// restarted so the new program runs. Under systemd (underSystemd) dpkg runs in a transient
// unit of its own, so that the package's own restart of the service does not end dpkg.
std::vector<commandLine> linuxInstallChain(const std::string& packagePath, const std::string& logPath,
                                           bool underSystemd);

// The service installer: downloads into <data dir>/updates (owner-only), keeping only the
// installer named by the release, and starts the install chain with its output in
// <data dir>/update-setup.log.
class serviceInstaller : public updateInstaller {
 public:
  using chainFn = std::function<std::vector<commandLine>(const std::string& path, const std::string& log)>;
  serviceInstaller(std::string tag, std::string dataDir, std::shared_ptr<commandRunner> runner, chainFn chain);

  std::string download(const hostupdate::Context& ctx, const hostupdate::Release& r, std::string& path) override;
  std::string launch(const std::string& path, const hostupdate::Release& r) override;

  std::string updatesDir() const;
  std::string logPath() const;

 private:
  const std::string tag_, dataDir_;
  const std::shared_ptr<commandRunner> runner_;
  const chainFn chain_;
};

struct updaterTiming {
  std::chrono::milliseconds firstCheck{60000};
  std::chrono::milliseconds every{6 * 3600 * 1000};
  std::chrono::milliseconds checkLimit{60000};
  std::chrono::milliseconds downloadLimit{20 * 60 * 1000};
  std::chrono::milliseconds installWatchdog{180000};
};

namespace update {

// The updater's state as devices see it: "" (reported as "none"), "available",
// "downloading", "installing", "failed".
class hostUpdater final : public norvale::hostUpdater {
 public:
  // check fetches and verifies the manifest (hostupdate::Check by default).
  using checkFn = std::function<std::string(const hostupdate::Context&, std::optional<hostupdate::Release>&)>;

  hostUpdater(std::string tag, std::string current, std::shared_ptr<updateInstaller> inst, checkFn check,
              updaterTiming timing = {});
  ~hostUpdater() override;

  // Called after every visible change, never under the updater's lock.
  std::function<void()> onChange;

  // The background loop: the first check after timing.firstCheck, then timing.every after
  // each check has finished, until close.
  void start();
  // Ends the loop, cancels a running download and the installer watchdog, waits for both.
  // Idempotent.
  void close();

  void check();
  std::string request(const std::string& version);
  // The "hostupdate" message; with always false, nullopt when there is neither a release
  // nor a state.
  std::optional<std::string> message(bool always);

  // The session's view.
  std::optional<std::string> replayMessage() override { return message(false); }
  std::string message() override { return *message(true); }
  std::string install(const std::string& v) override { return request(v); }

  std::string state();

 private:
  void apply(std::stop_token stop, hostupdate::Release r);
  void fail(const std::string& err);
  void set(const std::string& state, const std::string& err);
  void changed();
  void logf(const std::string& text) const;
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

  const std::string tag_, current_;
  const std::shared_ptr<updateInstaller> inst_;
  const checkFn check_;
  const updaterTiming timing_;

  std::mutex mu_;
  std::optional<hostupdate::Release> latest_;
  std::string state_;
  std::string errMsg_;

  std::stop_source closing_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::mutex threadsMu_;  // the two threads below; never taken under mu_
  std::jthread loop_;
  std::jthread apply_;
};

}  // namespace update

struct updaterSetup {
  std::string current;                         // empty: this build's version
  std::string dataDir;                         // empty: dataDir()
  std::shared_ptr<updateInstaller> installer;  // null: the service installer
  updaterTiming timing;
};

// Makes the updater for the group (unless the URL is empty or this is a development
// build, which it logs), attaches it as the group's updater with the group's broadcast as
// onChange, and starts its loop. The caller closes the returned updater before the group
// goes away.
std::shared_ptr<update::hostUpdater> startUpdater(peerGroup& g, const std::string& manifestURL,
                                                  updaterSetup setup = {});

// The `update` command: args are the words after "update". Prints one JSON line on
// standard output; exit status 0, 1 (failure) or 2 (usage).
int updateCommand(const std::vector<std::string>& args);

// For the entry: when the first argument is "update", runs the command and returns true
// with its exit status in `code`.
bool runUpdateCommand(const std::vector<std::string>& args, int& code);

}  // namespace norvale
