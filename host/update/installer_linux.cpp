// The service installer on Linux: the installer is the host's Debian package.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/log.h"
#include "update/update.h"

namespace norvale {

namespace fs = std::filesystem;

std::vector<commandLine> linuxInstallChain(const std::string& packagePath, const std::string& logPath,
                                           bool underSystemd) {
  commandLine dpkg{"/usr/bin/dpkg", "-i", packagePath};
  if (underSystemd) {
    // The transient unit leaves the service's control group: stopping the service ends
    // every process in it, and the package's scripts restart the service.
    commandLine run{"/usr/bin/systemd-run",
                    "--quiet",
                    "--collect",
                    "--wait",
                    "--unit=norvale-host-update",
                    "--property=StandardOutput=append:" + logPath,
                    "--property=StandardError=append:" + logPath,
                    "--"};
    run.insert(run.end(), dpkg.begin(), dpkg.end());
    dpkg = std::move(run);
  }
  return {dpkg, {"/usr/bin/systemctl", "restart", std::string(serviceName) + ".service"}};
}

serviceInstaller::serviceInstaller(std::string tag, std::string dataDir, std::shared_ptr<commandRunner> runner,
                                   chainFn chain)
    : tag_(std::move(tag)), dataDir_(std::move(dataDir)), runner_(std::move(runner)), chain_(std::move(chain)) {}

std::string serviceInstaller::updatesDir() const { return (fs::path(dataDir_) / "updates").string(); }
std::string serviceInstaller::logPath() const { return (fs::path(dataDir_) / "update-setup.log").string(); }

std::string serviceInstaller::download(const hostupdate::Context& ctx, const hostupdate::Release& r,
                                       std::string& path) {
  const std::string dir = updatesDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Only this user (root, for the service) may read or change what is about to be run.
  if (ec || ::chmod(dir.c_str(), 0700) != 0)
    return "restrict " + dir + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
  if (std::string err = r.Validate(); !err.empty()) return "bad release: " + err;
  std::string name = r.PackageURL.substr(0, r.PackageURL.find_first_of("?#"));
  name = name.substr(name.rfind('/') + 1);
  // Old installers and stray partial files go; a complete earlier download of this one
  // stays and is reused.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename() != name) fs::remove_all(e.path(), ec);
  return hostupdate::Download(ctx, hostupdate::defaultClient(), r, dir, path);
}

std::string serviceInstaller::launch(const std::string& path, const hostupdate::Release& r) {
  const std::string log = logPath();
  const std::vector<commandLine> chain = chain_(path, log);
  int pid = 0;
  if (std::string err = runner_->startChain(chain, log, pid); !err.empty()) return err;
  std::string text;
  for (const auto& c : chain) {
    if (!text.empty()) text += " ; ";
    for (size_t i = 0; i < c.size(); i++) text += (i ? " " : "") + quoteStr(c[i]);
  }
  logLine(sfmt("%s: [update] installer for %s started (pid %d, log %s)", tag_.c_str(), r.Version.c_str(), pid,
               log.c_str()));
  logLine(sfmt("%s: [update] installing %s: %s", tag_.c_str(), r.Version.c_str(), text.c_str()));
  return "";
}

}  // namespace norvale
