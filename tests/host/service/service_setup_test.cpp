// The service commands against a fake service manager and a temporary state directory:
// what each command prints, its exit status, and what it leaves in the agent arguments.
#include "service/service_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include "media/capture_args.h"
#include "service/session_change.h"

namespace norvale {
namespace {

namespace fs = std::filesystem;

struct fakeManager : serviceManager {
  bool isInstalled = false;
  int state = 1, pid = 0;
  bool stuckStopping = false;  // a stop leaves the service in stop-pending
  std::string startErr;
  std::vector<std::string>* calls;
  explicit fakeManager(std::vector<std::string>* c) : calls(c) {}
  std::string installed(bool& yes) override {
    yes = isInstalled;
    return "";
  }
  std::string create(const std::string& exe) override {
    calls->push_back("create " + exe);
    isInstalled = true;
    return "";
  }
  std::string remove() override {
    calls->push_back("remove");
    isInstalled = false;
    return "";
  }
  std::string start() override {
    calls->push_back("start");
    if (!startErr.empty()) return startErr;
    state = 4, pid = 4242;
    return "";
  }
  std::string stop() override {
    calls->push_back("stop");
    state = stuckStopping ? 3 : 1;
    pid = 0;
    return "";
  }
  std::string query(int& s, int& p) override {
    s = state, p = pid;
    return "";
  }
  std::string setRecovery() override { return ""; }
};

struct fakeFirewall : firewall {
  std::vector<std::string>* calls;
  explicit fakeFirewall(std::vector<std::string>* c) : calls(c) {}
  std::string add(const std::string&, const setupOptions& o) override {
    calls->push_back("firewall add " + o.listen);
    return "";
  }
  std::string remove() override {
    calls->push_back("firewall remove");
    return "";
  }
};

class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("svc-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    for (const char* p : {"deskhost", "norvale-capture", "norvale-audio"}) std::ofstream(root / "bin" / p) << "";
    setenv("STATE_DIRECTORY", (root / "state").c_str(), 1);
    env.exe = (root / "bin" / "deskhost").string();
    env.connect = [this](std::string& err) -> std::unique_ptr<serviceManager> {
      if (!reachable) {
        err = "systemd is not running";
        return nullptr;
      }
      auto m = std::make_unique<fakeManager>(&calls);
      m->isInstalled = installed, m->state = state, m->stuckStopping = stuckStopping;
      m->startErr = startErr;
      return m;
    };
    env.fw = std::make_shared<fakeFirewall>(&calls);
    env.run = [this](const std::vector<std::string>&) {
      calls.push_back("run");
      return 0;
    };
    env.pollEvery = std::chrono::milliseconds(1);
    env.stopWait = std::chrono::milliseconds(0);
    env.stateWait = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    fs::remove_all(root);
    unsetenv("STATE_DIRECTORY");
  }
  int run(std::vector<std::string> args) {
    out.clear(), err.clear();
    return serviceCommand(args, env, out, err);
  }
  std::string fileText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string serviceLog() { return fileText(serviceLogPath()); }

  fs::path root;
  serviceEnv env;
  std::vector<std::string> calls;
  bool reachable = true, installed = false, stuckStopping = false;
  int state = 1;
  std::string startErr, out, err;
};

TEST_F(ServiceCommand, PrintsAndExitsAsEachCommandSays) {
  const std::string usage =
      "usage: deskhost service install|uninstall|start|stop|status|run [agent flags...]\n"
      "       deskhost service setup [--token= --listen= --audio= --firewall= ...]  (installer)\n"
      "       deskhost service remove [--purge]                                     (uninstaller)\n";
  const std::string paths = "agent flags: " + (root / "state/agent-args.txt").string() +
                            "\nagent log:   " + (root / "state/agent.log").string() +
                            "\nservice log: " + (root / "state/service.log").string() + "\n";
  struct {
    std::vector<std::string> args;
    bool reachable, installed;
    int state;
    int rc;
    std::string out, err;
  } cases[] = {
      {{}, true, false, 1, 2, usage, ""},
      {{"frobnicate"}, true, false, 1, 2, usage, ""},
      {{"status"}, false, false, 1, 0, "status: SCM unavailable: systemd is not running\n", ""},
      {{"status"}, true, false, 1, 0, "status: not installed\n", ""},
      {{"status"}, true, true, 1, 0, "status: stopped (pid 0)\n" + paths, ""},
      {{"status"}, true, true, 9, 0, "status:  (pid 0)\n" + paths, ""},
      {{"start"}, true, false, 1, 1, "", "start failed: service \"NorvaleWebRTCHost\" not installed\n"},
      {{"start"}, false, false, 1, 1, "", "start failed: systemd is not running\n"},
      {{"start"}, true, true, 1, 0, "service started\n", ""},
      {{"stop"}, true, true, 4, 0, "service stopped\n", ""},
      {{"uninstall"}, true, false, 1, 1, "", "uninstall failed: service \"NorvaleWebRTCHost\" not installed\n"},
      {{"uninstall"}, true, true, 4, 0, "removed service \"NorvaleWebRTCHost\"\n", ""},
      {{"install", "--token", "t"},
       true,
       true,
       1,
       1,
       "",
       "install failed: service \"NorvaleWebRTCHost\" already installed (uninstall first)\n"},
      {{"install", "--token", "t"}, false, false, 1, 1, "", "install failed: systemd is not running\n"},
      {{"install", "--token", "t"},
       true,
       false,
       1,
       0,
       "installed service \"NorvaleWebRTCHost\" (start type: auto, account: root)\nagent flags saved to " +
           (root / "state/agent-args.txt").string() + "\nstart it with: deskhost service start\n",
       ""},
      {{"setup", "--nonsense"}, true, false, 1, 1, "", "setup failed: flag provided but not defined: -nonsense\n"},
      {{"setup"}, true, false, 1, 0, "service \"NorvaleWebRTCHost\" installed and running\n", ""},
      {{"remove"}, true, true, 4, 0, "service \"NorvaleWebRTCHost\" removed\n", ""},
      {{"remove", "-purge"}, true, false, 1, 0, "service \"NorvaleWebRTCHost\" removed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " reachable=" + std::to_string(c.reachable) +
                 " installed=" + std::to_string(c.installed));
    reachable = c.reachable, installed = c.installed, state = c.state;
    EXPECT_EQ(run(c.args), c.rc);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(ServiceCommand, InstallKeepsTheFlagsEvenWithoutAServiceManager) {
  reachable = false;
  EXPECT_EQ(run({"install", "--token", "s3cret", "--listen", ":9000"}), 1);
  EXPECT_EQ(fileText(agentArgsPath()), "--token\ns3cret\n--listen\n:9000");
  struct stat st;
  ASSERT_EQ(stat(agentArgsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServiceCommand, RepeatedSetupKeepsEarlierChoices) {
  ASSERT_EQ(run({"setup", "--token=abc", "--turn-port", "3479", "--fps=60", "--idle-skip=false"}), 0) << err;
  ASSERT_EQ(run({"setup"}), 0) << err;
  setupOptions o = setupOptionsFromAgentArgs(loadAgentArgs());
  EXPECT_EQ(o.token, "abc");
  EXPECT_EQ(o.turnPort, 3479);
  EXPECT_EQ(o.fps, 60);
  EXPECT_FALSE(o.idleSkip);
  // An empty token clears it; audio off needs no audio program.
  fs::remove(root / "bin" / "norvale-audio");
  ASSERT_EQ(run({"setup", "--token=", "--audio=false", "--firewall=false"}), 0) << err;
  std::string text = fileText(agentArgsPath());
  EXPECT_EQ(text.find("--token"), std::string::npos);
  EXPECT_EQ(text.find("--audio-cmd"), std::string::npos);
  EXPECT_NE(text.find("--turn-port\n3479"), std::string::npos);
  EXPECT_EQ(calls.back(), "start");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "firewall remove"), calls.end());
  EXPECT_NE(serviceLog().find("[setup] NorvaleWebRTCHost installed from " + (root / "bin").string() +
                              " (listen=:8771 token=false audio=false firewall=false)"),
            std::string::npos);
}

TEST_F(ServiceCommand, SetupFailures) {
  // A service stuck in stop-pending: setup waits for "stopped" and gives up.
  installed = true, state = 4, stuckStopping = true;
  EXPECT_EQ(run({"setup"}), 1);
  EXPECT_EQ(err, "setup failed: service did not reach state 1 within 20ms (now 3)\n");
  EXPECT_NE(serviceLog().find("[setup] failed: service did not reach state 1 within 20ms (now 3)"), std::string::npos);
  // The capture program must be there; the audio program only with audio on.
  installed = false, stuckStopping = false;
  fs::remove(root / "bin" / "norvale-audio");
  EXPECT_EQ(run({"setup"}), 1);
  EXPECT_EQ(err.rfind("setup failed: audio backend missing: stat " + (root / "bin/norvale-audio").string(), 0), 0u)
      << err;
  fs::remove(root / "bin" / "norvale-capture");
  EXPECT_EQ(run({"setup", "--audio=false"}), 1);
  EXPECT_EQ(err.rfind("setup failed: capture encoder missing: ", 0), 0u) << err;
  startErr = "StartUnit: unit failed";
  std::ofstream(root / "bin" / "norvale-capture") << "";
  EXPECT_EQ(run({"setup", "--audio=false"}), 1);
  EXPECT_EQ(err, "setup failed: start service: StartUnit: unit failed\n");
}

TEST_F(ServiceCommand, RemoveKeepsOrPurgesTheDataDirectory) {
  ASSERT_EQ(run({"setup"}), 0) << err;
  installed = true, state = 4;
  ASSERT_EQ(run({"remove"}), 0) << err;
  EXPECT_NE(serviceLog().find("[remove] NorvaleWebRTCHost removed (settings and logs kept in " + dataDir() + ")"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(agentArgsPath()));
  ASSERT_EQ(run({"remove", "--purge"}), 0) << err;
  EXPECT_FALSE(fs::exists(dataDir()));
}

TEST(AgentArgs, ReadAsLinesOfTheFile) {
  std::string longLine(64 * 1024 + 1, 'x');
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"--listen\r\n:8771\r\n\r\n\n--token\nabc", {"--listen", ":8771", "--token", "abc"}},
      {"a\r\r\nb\n", {"a\r", "b"}},  // one carriage return is stripped per line
      {"--cc\noff\n" + longLine + "\n--token\nt", {"--cc", "off"}},
      {std::string(64 * 1024, 'y') + "\nz", {std::string(64 * 1024, 'y'), "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAgentArgsText(c.text), c.want);
}

TEST(AgentArgs, BuiltArgumentsReadBackAsTheSameOptions) {
  setupOptions defaults;
  setupOptions changed;
  changed.token = "tok en";
  changed.listen = "127.0.0.1:9000";
  changed.fps = 60;
  changed.bitrate = "8M";
  changed.maxWidth = 0;
  changed.rc = "cbr";
  changed.backend = "x11";
  changed.idleSkip = false;
  changed.audio = false;
  changed.cc = "gcc";
  changed.turnPort = 0;
  changed.announceEncoder = false;
  changed.ltr = false;
  changed.updateURL = "";
  changed.logLevel = "debug";
  for (const setupOptions& o : {defaults, changed}) {
    std::vector<std::string> a = buildAgentArgs("/opt/norvale dir/norvale-capture", "/opt/a/norvale-audio", o);
    setupOptions back = setupOptionsFromAgentArgs(a);
    EXPECT_EQ(back.token, o.token);
    EXPECT_EQ(back.listen, o.listen);
    EXPECT_EQ(back.fps, o.fps);
    EXPECT_EQ(back.bitrate, o.bitrate);
    EXPECT_EQ(back.maxWidth, o.maxWidth);
    EXPECT_EQ(back.rc, o.rc);
    EXPECT_EQ(back.backend, o.backend);
    EXPECT_EQ(back.idleSkip, o.idleSkip);
    EXPECT_EQ(back.audio, o.audio);
    EXPECT_EQ(back.cc, o.cc);
    EXPECT_EQ(back.turnPort, o.turnPort);
    EXPECT_EQ(back.announceEncoder, o.announceEncoder);
    EXPECT_EQ(back.ltr, o.ltr);
    EXPECT_EQ(back.updateURL, o.updateURL);
    EXPECT_EQ(back.logLevel, o.logLevel);
  }
  EXPECT_EQ(buildAgentArgs("/c", "/a", defaults),
            (std::vector<std::string>{
                "--listen", ":8771", "--capture", "exec", "--capture-cmd",
                "\"/c\" --backend auto --fps 30 --bitrate " + defaults.bitrate + " --rc vbr --max-width 1920",
                "--audio-cmd", "\"/a\"", "--cc", "off"}));
}

TEST(AgentArgs, UnknownFlagsAreLeftOutAndTheRestIsRead) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> ignored;
    std::string token, listen;
  } cases[] = {
      {{"--bogus", "value", "--token", "t", "--listen", ":1"}, {"--bogus"}, "t", ":1"},
      {{"--token", "t", "-bogus=1", "--listen", ":1"}, {"-bogus=1"}, "t", ":1"},
      {{"--x", "--y", "--token", "t"}, {"--x", "--y"}, "t", ":8771"},
      {{"--token", "t", "--fps", "many", "--listen", ":1"}, {}, "t", ":8771"},  // a bad value ends the reading
  };
  for (const auto& c : cases) {
    std::vector<std::string> ignored;
    options o = agentOptions(c.args, ignored);
    EXPECT_EQ(ignored, c.ignored);
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.listen, c.listen);
  }
}

TEST(SessionChangeSignal, ABurstOfNoticesIsOneWakeUpAndCloseEndsTheWait) {
  sessionChangeSignal sig;
  // Senders never wait, whether or not anyone is waiting.
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; i++)
    senders.emplace_back([&] {
      for (int j = 0; j < 100; j++) sig.notify();
    });
  for (auto& t : senders) t.join();
  EXPECT_TRUE(sig.wait());
  std::atomic<int> woke{0};
  std::thread waiter([&] {
    while (sig.wait()) woke++;
  });
  sig.close();
  waiter.join();
  EXPECT_EQ(woke, 0);  // nothing was left pending after the one wake-up
}

}  // namespace
}  // namespace norvale
