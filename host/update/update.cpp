#include "update/update.h"

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/options.h"

namespace norvale::update {

hostUpdater::hostUpdater(std::string tag, std::string current, std::shared_ptr<updateInstaller> inst, checkFn check,
                         updaterTiming timing)
    : tag_(std::move(tag)),
      current_(std::move(current)),
      inst_(std::move(inst)),
      check_(std::move(check)),
      timing_(timing) {}

hostUpdater::~hostUpdater() { close(); }

void hostUpdater::logf(const std::string& text) const { logLine(tag_ + ": [update] " + text); }

bool hostUpdater::sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(waitMu_);
  waitCv_.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void hostUpdater::start() {
  std::lock_guard<std::mutex> lk(threadsMu_);
  if (loop_.joinable() || closing_.stop_requested()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    if (!sleepFor(stop, timing_.firstCheck)) return;
    for (;;) {
      check();
      if (!sleepFor(stop, timing_.every)) return;
    }
  });
}

void hostUpdater::close() {
  closing_.request_stop();
  std::jthread loop, apply;
  {
    std::lock_guard<std::mutex> lk(threadsMu_);
    loop = std::move(loop_);
    apply = std::move(apply_);
  }
  if (loop.joinable()) loop.request_stop();
  if (apply.joinable()) apply.request_stop();
  // Joined by the jthreads' destructors here, outside every lock.
}

std::string hostUpdater::state() {
  std::lock_guard<std::mutex> lk(mu_);
  return state_;
}

void hostUpdater::check() {
  std::optional<hostupdate::Release> rel;
  std::string err = check_(hostupdate::Context::withTimeout(timing_.checkLimit, closing_.get_token()), rel);
  if (!err.empty()) {
    logf("check failed: " + err);
    return;
  }
  if (rel && !hostupdate::IsNewer(rel->Version, current_)) rel.reset();
  std::string line;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (state_ == "downloading" || state_ == "installing") return;
    if (rel) {
      // A known version keeps its state ("failed" stays until a device asks again).
      bool fresh = !latest_ || latest_->Version != rel->Version;
      latest_ = rel;
      if (fresh) {
        state_ = "available";
        errMsg_.clear();
        line = rel->Version + " available (running " + current_ + ")";
      }
    } else if (latest_ || !state_.empty()) {
      latest_.reset();
      state_.clear();
      errMsg_.clear();
      line = "no update available any more";
    }
  }
  if (line.empty()) return;
  logf(line);
  changed();
}

std::string hostUpdater::request(const std::string& version) {
  hostupdate::Release r;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!latest_ || latest_->Version != version) return "not the available update";
    if (state_ == "downloading" || state_ == "installing") return "";
    state_ = "downloading";
    errMsg_.clear();
    r = *latest_;
  }
  logf("installing " + version + " (requested by a device)");
  changed();
  std::jthread previous;
  {
    std::lock_guard<std::mutex> lk(threadsMu_);
    if (closing_.stop_requested()) return "";
    previous = std::move(apply_);
  }
  // An earlier apply has already left its last state; wait until its thread is gone.
  if (previous.joinable()) previous.join();
  std::lock_guard<std::mutex> lk(threadsMu_);
  if (closing_.stop_requested()) return "";
  apply_ = std::jthread([this, r](std::stop_token stop) { apply(stop, r); });
  return "";
}

void hostUpdater::apply(std::stop_token stop, hostupdate::Release r) {
  std::string path;
  std::string err = inst_->download(hostupdate::Context::withTimeout(timing_.downloadLimit, stop), r, path);
  if (!err.empty()) {
    fail("download: " + err);
    return;
  }
  set("installing", "");
  if (err = inst_->launch(path, r); !err.empty()) {
    fail("start installer: " + err);
    return;
  }
  // A working installer restarts the service, so this process normally ends first.
  if (!sleepFor(stop, timing_.installWatchdog)) return;
  bool stuck;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stuck = state_ == "installing";
  }
  if (stuck) fail("the installer did not finish; see the update log");
}

void hostUpdater::fail(const std::string& err) {
  logf(err);
  set("failed", err);
}

void hostUpdater::set(const std::string& state, const std::string& err) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = state;
    errMsg_ = err;
  }
  changed();
}

void hostUpdater::changed() {
  if (onChange) onChange();
}

std::optional<std::string> hostUpdater::message(bool always) {
  json m{{"t", "hostupdate"}, {"current", current_}};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!always && !latest_ && state_.empty()) return std::nullopt;
    m["state"] = state_.empty() ? "none" : state_;
    if (latest_) {
      m["latest"] = latest_->Version;
      if (!latest_->Notes.empty()) m["notes"] = latest_->Notes;
    }
    if (!errMsg_.empty()) m["error"] = errMsg_;
  }
  return encodeJSON(m);
}

}  // namespace norvale::update

namespace norvale {

std::shared_ptr<update::hostUpdater> startUpdater(peerGroup& g, const std::string& manifestURL, updaterSetup setup) {
  auto logf = [&g](const std::string& s) { logLine(g.tag + ": [update] " + s); };
  if (manifestURL.empty()) {
    logf("update checks off (--update-url is empty)");
    return nullptr;
  }
  if (setup.current.empty()) setup.current = hostVersion;
  std::vector<uint64_t> parts;
  if (!hostupdate::ParseVersion(setup.current, parts)) {
    logf("update checks off: development build (" + setup.current + ")");
    return nullptr;
  }
  if (!setup.installer) {
    std::string dir = setup.dataDir.empty() ? dataDir() : setup.dataDir;
    bool underSystemd = getenv("INVOCATION_ID") != nullptr;
    setup.installer = std::make_shared<serviceInstaller>(
        g.tag, dir, posixCommandRunner(), [underSystemd](const std::string& path, const std::string& log) {
          return linuxInstallChain(path, log, underSystemd);
        });
  }
  auto check = [manifestURL](const hostupdate::Context& ctx, std::optional<hostupdate::Release>& out) {
    return hostupdate::Check(ctx, hostupdate::defaultClient(), manifestURL, out);
  };
  auto u = std::make_shared<update::hostUpdater>(g.tag, setup.current, setup.installer, check, setup.timing);
  u->onChange = [&g] { g.broadcastUpdate(); };
  g.updater = u;
  u->start();
  return u;
}

}  // namespace norvale
