// The host updater over the test build of the update library (it trusts the tests' key),
// with a real HTTP server on the loopback of the test's own network namespace serving
// signed manifests and installers, a peer group with fake devices, and installer chains
// that are shell scripts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "../fakes.h"
#include "app/jsonutil.h"
#include "app/options.h"
#include "update/update.h"
#include "update_signing.h"
#include "eventually.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string package = [] {
  std::string s;
  for (int i = 0; i < 200000; i++) s += static_cast<char>('a' + i % 26);
  return s;
}();

// The update server: files by path, set by the test at any time; "/stall/..." sends half
// of its body and then waits until the server stops.
class updateServer {
 public:
  updateServer() {
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      bool found;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = files_.find(req.path);
        found = it != files_.end();
        if (found) body = it->second;
        requests_[req.path]++;
      }
      if (!found) {
        res.status = 404;
        return;
      }
      if (req.path.rfind("/stall/", 0) == 0) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body.data(), body.size() / 2);
                                   std::unique_lock<std::mutex> lk(mu_);
                                   cv_.wait(lk, [this] { return stopping_; });
                                   return false;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~updateServer() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lk(mu_);
    files_[path] = body;
  }
  // Serves a manifest with its signature (sig: the .sig text; empty = signed with the
  // trusted test key).
  void manifest(const std::string& text, std::string sig = "") {
    put("/host/update.json", text);
    put("/host/update.json.sig", sig.empty() ? signB64(text) : sig);
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_[path];
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> requests_;
};

json entryFor(const std::string& version, const std::string& url, const std::string& body = package) {
  return json{{"version", version}, {"url", url}, {"sha256", sha256Hex(body)}, {"size", body.size()}};
}
std::string manifestOf(const json& entry) { return json{{"schema", 1}, {"platforms", {{platformKey, entry}}}}.dump(); }

// A fresh directory, removed at the end.
struct tempDir {
  tempDir() {
    std::string t = (fs::temp_directory_path() / "update-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~tempDir() { fs::remove_all(path); }
  fs::path path;
};

// An installer chain of one script: "ok" writes its argument to the log and exits 0,
// "fails" exits 1 without touching anything, "hangs" sleeps.
struct scriptChain {
  explicit scriptChain(const tempDir& d, const std::string& kind) : script((d.path / ("installer-" + kind)).string()) {
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    if (kind == "ok") out << "echo \"installed $1\"\n";
    if (kind == "fails") out << "echo \"dpkg: error processing archive $1\" >&2\nexit 1\n";
    if (kind == "hangs") out << "exec sleep 3\n";  // well past the watchdog of the test
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }
  serviceInstaller::chainFn fn() const {
    return [s = script](const std::string& path, const std::string&) { return std::vector<commandLine>{{s, path}}; };
  }
  std::string script;
};

// Records the chains it is asked to start instead of starting them.
struct recordingRunner : commandRunner {
  std::string startChain(const std::vector<commandLine>& chain, const std::string& log, int& pid) override {
    std::lock_guard<std::mutex> lk(mu);
    chains.push_back(chain);
    logs.push_back(log);
    pid = 4242;
    return failWith;
  }
  std::mutex mu;
  std::vector<std::vector<commandLine>> chains;
  std::vector<std::string> logs;
  std::string failWith;
};

// The updater of a peer group with two devices (the later one, b, controls), over the server.
struct updaterFixture {
  explicit updaterFixture(std::shared_ptr<commandRunner> runner = std::make_shared<recordingRunner>(),
                          updaterTiming timing = {}) {
    a = f.join("a", "A");
    b = f.join("b", "B");
    installer = std::make_shared<serviceInstaller>(
        "norvale-webrtc-host", data.path.string(), runner,
        [](const std::string& p, const std::string& log) { return linuxInstallChain(p, log, false); });
    updaterSetup s;
    s.current = "1.0.82";
    s.installer = installer;
    s.timing = timing;
    u = startUpdater(*f.group, srv.url("/host/update.json"), s);
  }
  ~updaterFixture() {
    if (u) u->close();
  }
  // The "hostupdate" messages a device has received, decoded.
  std::vector<json> updates(fakePC& pc) {
    std::vector<json> out;
    for (const auto& m : pc.ch("control")->sent())
      if (m.find("\"t\":\"hostupdate\"") != std::string::npos) out.push_back(*parseJSON(m));
    return out;
  }
  std::string lastState(fakePC& pc) {
    auto all = updates(pc);
    return all.empty() ? "" : all.back()["state"].get<std::string>();
  }
  void control(fakePC& pc, const std::string& text) { pc.message("control", text); }

  updateServer srv;
  tempDir data;
  groupFixture f;
  std::shared_ptr<fakePC> a, b;
  std::shared_ptr<serviceInstaller> installer;
  std::shared_ptr<update::hostUpdater> u;
};

}  // namespace

// ---- checks ----

TEST(Updater, ChecksMoveTheStateAndEveryDeviceHearsIt) {
  updaterFixture x;
  ASSERT_TRUE(x.u);
  EXPECT_EQ(x.f.group->updater, x.u);
  EXPECT_EQ(x.u->replayMessage(), std::nullopt) << "nothing to report before a release is known";

  json e83 = entryFor("1.0.83", "norvale-deskhost_1.0.83_amd64.deb");
  e83["notes"] = {{"en", "Faster <video> & audio"}};
  x.srv.manifest(manifestOf(e83));
  x.u->check();
  for (auto* pc : {x.a.get(), x.b.get()}) {
    auto got = x.updates(*pc);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"t", "hostupdate"},
                            {"current", "1.0.82"},
                            {"state", "available"},
                            {"latest", "1.0.83"},
                            {"notes", {{"en", "Faster <video> & audio"}}}}));
  }
  EXPECT_TRUE(x.f.logs.has("norvale-webrtc-host: [update] 1.0.83 available (running 1.0.82)"));
  // The same release again: nobody is told anything new.
  x.u->check();
  EXPECT_EQ(x.updates(*x.a).size(), 1u);
  // A device whose control channel opens now hears the state at once.
  auto c = x.f.join("c", "C");
  EXPECT_EQ(x.lastState(*c), "available");

  // The manifest goes back to the running version.
  x.srv.manifest(manifestOf(entryFor("1.0.82", "norvale-deskhost_1.0.82_amd64.deb")));
  x.u->check();
  EXPECT_EQ(x.lastState(*x.b), "none");
  EXPECT_FALSE(x.updates(*x.b).back().contains("latest"));
  EXPECT_TRUE(x.f.logs.has("[update] no update available any more"));

  // A failed check changes nothing and is only logged.
  x.srv.manifest(manifestOf(e83), signB64("other bytes"));
  x.u->check();
  EXPECT_EQ(x.updates(*x.b).size(), 2u);
  EXPECT_TRUE(x.f.logs.has("[update] check failed: manifest signature is not from a trusted key"));
}

// Manifests and signatures as the update server may serve them, seen through the
// updater: a refused one is logged and never shown to devices.
TEST(Updater, ManifestsAsServed) {
  updaterFixture x;
  const std::string good = manifestOf(entryFor("1.0.83", "norvale-deskhost_1.0.83_amd64.deb"));
  std::string tampered = good;
  tampered[tampered.find("1.0.83") + 5] = '4';
  std::string huge = good;
  huge.insert(huge.size() - 1, std::string(1048577 - huge.size() + 1, ' '));
  std::string rawSig = signB64(good);
  struct {
    const char* name;
    std::string manifest, sig;
    std::string wantLog;  // empty: accepted
    std::string wantURL = "";
  } cases[] = {
      {"trailing line feed in the .sig", good, rawSig + "\n", "", "/host/norvale-deskhost_1.0.83_amd64.deb"},
      {"unknown key", good, base64(signRaw(good, freshSigner().get())),
       "check failed: manifest signature is not from a trusted key"},
      {"one tampered byte", tampered, rawSig, "check failed: manifest signature is not from a trusted key"},
      {"signature not Base64", good, "!" + rawSig.substr(1), "check failed: malformed manifest signature"},
      {"signature of 48 bytes", good, rawSig.substr(0, 64), "check failed: malformed manifest signature"},
      {"manifest over 1 MiB", huge, signB64(huge), "larger than 1048576 bytes"},
      {"relative URL", manifestOf(entryFor("1.0.83", "../pkg/norvale-deskhost_1.0.83_amd64.deb")), "", "",
       "/pkg/norvale-deskhost_1.0.83_amd64.deb"},
      {"ftp URL", manifestOf(entryFor("1.0.83", "ftp://127.0.0.1/norvale-deskhost_1.0.83_amd64.deb")), "",
       "unsupported url \"ftp://127.0.0.1/norvale-deskhost_1.0.83_amd64.deb\""},
      {"bad file name", manifestOf(entryFor("1.0.83", "pkg/.hidden.deb")), "", "bad file name in"},
      {"upper-case sha256",
       [] {
         json e = entryFor("1.0.83", "norvale-deskhost_1.0.83_amd64.deb");
         std::string s = e["sha256"];
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         e["sha256"] = s;
         return manifestOf(e);
       }(),
       "", "", "/host/norvale-deskhost_1.0.83_amd64.deb"},
  };
  for (const auto& c : cases) {
    // Start from "no release" and no download each time.
    fs::remove_all(x.data.path / "updates");
    x.srv.manifest(manifestOf(entryFor("1.0.82", "x.deb")));
    x.u->check();
    const int seen = c.wantLog.empty() ? 0 : x.f.logs.count(c.wantLog);
    x.srv.manifest(c.manifest, c.sig);
    x.u->check();
    if (c.wantLog.empty()) {
      EXPECT_EQ(x.lastState(*x.a), "available") << c.name;
      x.srv.put(c.wantURL, package);
      const int fetched = x.srv.requests(c.wantURL);
      EXPECT_EQ(x.u->request("1.0.83"), "") << c.name;
      EXPECT_TRUE(eventually([&] { return x.u->state() == "installing"; })) << c.name << ": " << x.u->state();
      EXPECT_EQ(x.srv.requests(c.wantURL), fetched + 1) << c.name;
      x.u->close();
      x.u = startUpdater(*x.f.group, x.srv.url("/host/update.json"), updaterSetup{"1.0.82", "", x.installer, {}});
    } else {
      EXPECT_NE(x.lastState(*x.a), "available") << c.name;
      EXPECT_EQ(x.f.logs.count(c.wantLog), seen + 1) << c.name;
    }
  }
}

// Controller and viewer requests through the control channel.
TEST(Updater, OnlyTheControllerMayAskAndOnlyForTheAvailableVersion) {
  auto runner = std::make_shared<recordingRunner>();
  updaterFixture x(runner);
  x.srv.manifest(manifestOf(entryFor("1.0.83", "norvale-deskhost_1.0.83_amd64.deb")));
  x.srv.put("/host/norvale-deskhost_1.0.83_amd64.deb", package);
  x.u->check();

  x.control(*x.a, R"({"t":"update","v":"1.0.83"})");
  EXPECT_TRUE(x.f.logs.has("[A·a] [update] request for \"1.0.83\" ignored: view-only"));
  x.control(*x.b, R"({"t":"update","v":"1.0.84"})");
  EXPECT_TRUE(x.f.logs.has("[B·b] [update] request for \"1.0.84\" ignored: not the available update"));
  EXPECT_EQ(x.u->state(), "available");

  x.control(*x.b, R"({"t":"update","v":"1.0.83"})");
  ASSERT_TRUE(eventually([&] { return x.lastState(*x.a) == "installing"; }));
  EXPECT_TRUE(x.f.logs.has("norvale-webrtc-host: [update] installing 1.0.83 (requested by a device)"));
  std::vector<std::string> states;
  for (const auto& m : x.updates(*x.a)) states.push_back(m["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"available", "downloading", "installing"}));

  // The chain: dpkg on the verified file, then the service restarted.
  const std::string pkg = (x.data.path / "updates" / "norvale-deskhost_1.0.83_amd64.deb").string();
  std::lock_guard<std::mutex> lk(runner->mu);
  ASSERT_EQ(runner->chains.size(), 1u);
  EXPECT_EQ(runner->chains[0],
            (std::vector<commandLine>{{"/usr/bin/dpkg", "-i", pkg},
                                      {"/usr/bin/systemctl", "restart", "NorvaleWebRTCHost.service"}}));
  EXPECT_EQ(runner->logs[0], (x.data.path / "update-setup.log").string());
  EXPECT_EQ(readFile(pkg), package);
  struct stat sb {};
  ASSERT_EQ(::stat((x.data.path / "updates").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_TRUE(x.f.logs.has("[update] installer for 1.0.83 started (pid 4242, log " + runner->logs[0] + ")"));
}

// Installers that must never be run, and faults of the installer step: each ends in
// "failed" with the reason shown to every device; nothing partial stays in "updates".
TEST(Updater, DownloadAndInstallFaults) {
  const std::string name = "norvale-deskhost_1.0.83_amd64.deb";
  std::string altered = package;
  altered[1000] ^= 1;
  struct {
    const char* name;
    std::string servedPath;  // where the manifest points
    std::string served;      // what is served there
    std::string chainKind;   // "ok", "fails", "hangs", or "" for a runner that cannot start
    std::string wantError;   // prefix of the error devices see
  } cases[] = {
      {"10 bytes more", "/host/" + name, package + "0123456789", "ok",
       "download: download: got " + std::to_string(package.size() + 1) + " bytes, manifest says " +
           std::to_string(package.size())},
      {"digest mismatch", "/host/" + name, altered, "ok",
       "download: download: sha256 " + sha256Hex(altered) + " does not match the manifest"},
      {"server stalls mid-download", "/stall/" + name, package, "ok", "download: download: context deadline exceeded"},
      {"installer cannot start", "/host/" + name, package, "", "start installer: no such runner"},
      {"installer fails", "/host/" + name, package, "fails", "the installer did not finish; see the update log"},
      {"installer hangs", "/host/" + name, package, "hangs", "the installer did not finish; see the update log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir scripts;
    std::shared_ptr<commandRunner> runner = posixCommandRunner();
    serviceInstaller::chainFn chain = scriptChain(scripts, c.chainKind.empty() ? "ok" : c.chainKind).fn();
    if (c.chainKind.empty()) {
      auto r = std::make_shared<recordingRunner>();
      r->failWith = "no such runner";
      runner = r;
    }
    updaterTiming t;
    t.downloadLimit = 2s;
    t.installWatchdog = 300ms;
    updaterFixture x(runner, t);
    x.installer = std::make_shared<serviceInstaller>("norvale-webrtc-host", x.data.path.string(), runner, chain);
    x.u->close();
    x.u = startUpdater(*x.f.group, x.srv.url("/host/update.json"), updaterSetup{"1.0.82", "", x.installer, t});
    // A stray partial file and an old installer from earlier runs.
    fs::create_directories(x.data.path / "updates");
    std::ofstream(x.data.path / "updates" / ".download-old") << "half";
    std::ofstream(x.data.path / "updates" / "norvale-deskhost_1.0.81_amd64.deb") << "old";

    x.srv.manifest(manifestOf(entryFor("1.0.83", x.srv.url(c.servedPath))));
    x.srv.put(c.servedPath, c.served);
    x.u->check();
    ASSERT_EQ(x.u->request("1.0.83"), "") << c.name;
    // Devices hear of a change after the state has moved (outside the updater's lock).
    ASSERT_TRUE(eventually([&] {
      return x.u->state() == "failed" && x.lastState(*x.a) == "failed" && x.lastState(*x.b) == "failed";
    })) << c.name
        << ": " << x.u->state();
    auto last = x.updates(*x.a).back();
    EXPECT_EQ(last["error"].get<std::string>().rfind(c.wantError, 0), 0u) << c.name << ": " << last;
    EXPECT_EQ(x.updates(*x.b).back(), last) << c.name;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(x.data.path / "updates")) left.push_back(e.path().filename());
    if (c.wantError.rfind("download:", 0) == 0) {
      EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
      EXPECT_FALSE(fs::exists(x.data.path / "update-setup.log")) << c.name << ": nothing was run";
    } else {
      EXPECT_EQ(left, std::vector<std::string>{name}) << c.name;
    }
    if (c.chainKind == "fails") {
      EXPECT_TRUE(eventually([&] {
        return readFile(x.data.path / "update-setup.log").find("dpkg: error processing archive") != std::string::npos;
      })) << c.name;
    }
    // A device may ask again after a failure.
    EXPECT_EQ(x.u->request("1.0.83"), "") << c.name;
    EXPECT_TRUE(eventually([&] { return x.u->state() == "failed"; })) << c.name;
  }
}

// Two requests in a row while a download runs: one download. A complete earlier download
// is installed without a request.
TEST(Updater, OneDownloadAtATimeAndEarlierDownloadsReused) {
  const std::string name = "norvale-deskhost_1.0.83_amd64.deb";
  auto runner = std::make_shared<recordingRunner>();
  updaterTiming t;
  t.downloadLimit = 60s;
  updaterFixture x(runner, t);
  x.srv.manifest(manifestOf(entryFor("1.0.83", "/stall/" + name)));
  x.srv.put("/stall/" + name, package);
  x.u->check();
  EXPECT_EQ(x.u->request("1.0.83"), "");
  ASSERT_TRUE(eventually([&] { return x.srv.requests("/stall/" + name) == 1; }));
  EXPECT_EQ(x.u->request("1.0.83"), "");
  x.control(*x.b, R"({"t":"update","v":"1.0.83"})");
  EXPECT_EQ(x.u->state(), "downloading");
  // A check while downloading changes nothing.
  x.srv.manifest(manifestOf(entryFor("1.0.84", "/stall/" + name)));
  x.u->check();
  EXPECT_EQ(x.u->state(), "downloading");
  EXPECT_EQ(x.updates(*x.a).back()["latest"], "1.0.83");
  x.u->close();  // cancels the stalled download
  EXPECT_EQ(x.srv.requests("/stall/" + name), 1);

  // The installer already complete in "updates": installed at once.
  updaterFixture y(runner);
  fs::create_directories(y.data.path / "updates");
  std::ofstream(y.data.path / "updates" / name, std::ios::binary) << package;
  y.srv.manifest(manifestOf(entryFor("1.0.83", name)));
  y.u->check();
  EXPECT_EQ(y.u->request("1.0.83"), "");
  EXPECT_TRUE(eventually([&] { return y.u->state() == "installing"; }));
  EXPECT_EQ(y.srv.requests("/host/" + name), 0);
}

TEST(Updater, BackgroundLoopChecksAfterTheFirstDelay) {
  updaterTiming t;
  t.firstCheck = 50ms;
  t.every = 1h;
  updaterFixture x(std::make_shared<recordingRunner>(), t);
  x.srv.manifest(manifestOf(entryFor("1.0.83", "p.deb")));
  ASSERT_TRUE(eventually([&] { return x.lastState(*x.a) == "available"; }));
  EXPECT_EQ(x.srv.requests("/host/update.json"), 1);
  x.u->close();
  x.u->close();
}

TEST(Updater, OffForAnEmptyURLOrADevelopmentBuild) {
  groupFixture f;
  EXPECT_EQ(startUpdater(*f.group, ""), nullptr);
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: [update] update checks off (--update-url is empty)"));
  EXPECT_EQ(startUpdater(*f.group, "http://127.0.0.1:1/host/update.json", updaterSetup{"dev", "", nullptr, {}}),
            nullptr);
  EXPECT_TRUE(f.logs.has("norvale-webrtc-host: [update] update checks off: development build (dev)"));
  EXPECT_EQ(f.group->updater, nullptr);
  auto pc = f.join("a", "A");
  pc->message("control", R"({"t":"update","v":"1.0.83"})");
  EXPECT_TRUE(f.logs.has("[update] request for \"1.0.83\" ignored: this host does not update itself"));
}

// ---- the installer chain ----

TEST(InstallChain, LinuxCommands) {
  const std::string pkg = "/var/lib/norvale/webrtc-host/updates/norvale-deskhost_1.0.83_amd64.deb";
  const std::string log = "/var/lib/norvale/webrtc-host/update-setup.log";
  const commandLine restart{"/usr/bin/systemctl", "restart", "NorvaleWebRTCHost.service"};
  EXPECT_EQ(linuxInstallChain(pkg, log, false), (std::vector<commandLine>{{"/usr/bin/dpkg", "-i", pkg}, restart}));
  EXPECT_EQ(linuxInstallChain(pkg, log, true),
            (std::vector<commandLine>{{"/usr/bin/systemd-run", "--quiet", "--collect", "--wait",
                                       "--unit=norvale-host-update", "--property=StandardOutput=append:" + log,
                                       "--property=StandardError=append:" + log, "--", "/usr/bin/dpkg", "-i", pkg},
                                      restart}));
}

// The chain runs detached, step after step whatever each one's result, with the output
// appended to the log.
TEST(InstallChain, RunnerRunsEveryStepDetached) {
  tempDir d;
  const fs::path log = d.path / "update-setup.log";
  std::ofstream(log) << "earlier run\n";
  const std::string sh = "/bin/sh";
  int pid = 0;
  auto runner = posixCommandRunner();
  ASSERT_EQ(runner->startChain({{sh, "-c", "echo first; echo to-stderr >&2; exit 3"},
                                {sh, "-c", "echo sid $(ps -o sid= -p $$ | tr -d ' ') ppid $PPID"}},
                               log.string(), pid),
            "");
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return readFile(log).find("sid ") != std::string::npos; }));
  std::string text = readFile(log);
  EXPECT_EQ(text.rfind("earlier run\nfirst\nto-stderr\nsid ", 0), 0u) << text;
  std::istringstream in(text.substr(text.find("sid ")));
  std::string w;
  int sid = 0, ppid = 0;
  in >> w >> sid >> w >> ppid;
  EXPECT_NE(sid, ::getsid(0)) << "the chain runs in a session of its own";
  EXPECT_EQ(ppid, pid);

  EXPECT_EQ(runner->startChain({{"dpkg", "-i", "x.deb"}}, log.string(), pid),
            "installer command without an absolute path");
  EXPECT_NE(runner->startChain({{sh}}, (d.path / "no" / "dir.log").string(), pid), "");
}

// ---- the update command ----

namespace {
// Runs the command with standard output and error captured.
int runCommand(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::ostringstream o, e;
  auto* ob = std::cout.rdbuf(o.rdbuf());
  auto* eb = std::cerr.rdbuf(e.rdbuf());
  int code = 0;
  bool handled = runUpdateCommand(args, code);
  std::cout.rdbuf(ob);
  std::cerr.rdbuf(eb);
  out = o.str();
  err = e.str();
  return handled ? code : -1;
}
}  // namespace

TEST(UpdateCommand, ResultsAndExitCodes) {
  updateServer srv;
  tempDir dl;
  const std::string name = "norvale-deskhost_1.0.83_amd64.deb";
  json e = entryFor("1.0.83", name);
  e["notes"] = {{"en", "a <b> & c"}};
  srv.manifest(manifestOf(e));
  srv.put("/host/" + name, package);
  const std::string url = srv.url("/host/update.json");
  const std::string head = std::string(R"({"current":"1.0.82","platform":")") + platformKey + "\"";
  const std::string rel = head + R"(,"latest":"1.0.83","notes":{"en":"a \u003cb\u003e \u0026 c"},"size":)" +
                          std::to_string(package.size()) + R"(,"available":true)";
  const std::string usage = "usage: update check [--url URL] | update download --dir DIR [--url URL]\n";
  const std::string unreachable = "http://127.0.0.1:1/host/update.json";
  struct {
    std::vector<std::string> args;
    int code;
    std::string out;     // "*" : starts with the rest
    std::string errEnd;  // standard error ends with this
  } cases[] = {
      {{"update", "check", "--url", url}, 0, rel + "}\n", ""},
      {{"update", "download", "--dir", dl.path.string(), "--url", url},
       0,
       rel + R"(,"path":")" + (dl.path / name).string() + "\"}\n",
       ""},
      {{"update", "check", "--url", unreachable}, 1, "*" + head + R"(,"available":false,"error":")" + unreachable, ""},
      {{"update", "download", "--url", url}, 2, "", usage},
      {{"update", "check", "--nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"update"}, 2, "", usage},
      {{"update", "install"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += (words.empty() ? "" : " ") + a;
    SCOPED_TRACE(words);
    std::string out, err;
    EXPECT_EQ(runCommand(c.args, out, err), c.code) << c.args.back();
    if (!c.out.empty() && c.out[0] == '*')
      EXPECT_EQ(out.rfind(c.out.substr(1), 0), 0u) << out;
    else
      EXPECT_EQ(out, c.out) << c.args.back();
    EXPECT_TRUE(err.size() >= c.errEnd.size() &&
                err.compare(err.size() - c.errEnd.size(), c.errEnd.size(), c.errEnd) == 0)
        << c.args.back() << ": " << err;
  }
  EXPECT_EQ(readFile(dl.path / name), package);

  // Nothing newer: "download" refuses.
  srv.manifest(manifestOf(entryFor("1.0.82", name)));
  std::string out, err;
  EXPECT_EQ(runCommand({"update", "download", "--dir", dl.path.string(), "--url", url}, out, err), 1);
  EXPECT_EQ(out, head + R"(,"latest":"1.0.82","size":)" + std::to_string(package.size()) +
                     R"(,"available":false,"error":"no newer release to download"})" + "\n");
  int code = 7;
  EXPECT_FALSE(runUpdateCommand({"service", "run"}, code));
  EXPECT_EQ(code, 7);
}
