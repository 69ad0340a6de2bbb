// The worker manager and the worker handle against real child processes (the stand-in
// worker) and, where a launch has to be held at a given moment, against pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker/worker_manager.h"
#include "log_capture.h"
#include "eventually.h"

using namespace norvale;
using namespace norvale::testing;
using namespace std::chrono_literals;

namespace {

// A worker that went away makes pipe writes fail instead of ending the test.
const bool pipeSignalIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) n++;
  return n;
}

// Counts launches and keeps an eye on every handle it gave out.
struct watchedLauncher : workerLauncher {
  explicit watchedLauncher(std::shared_ptr<workerLauncher> inner) : inner(std::move(inner)) {}
  std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) override {
    auto p = inner->launch(target, err);
    std::lock_guard<std::mutex> lk(mu);
    launches++;
    if (p) handles.push_back(p);
    return p;
  }
  int launchCount() {
    std::lock_guard<std::mutex> lk(mu);
    return launches;
  }
  // True once every worker has been reaped and no task holds its handle any more.
  bool allGone() {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& h : handles)
      if (!h.expired()) return false;
    return true;
  }
  std::shared_ptr<workerLauncher> inner;
  std::mutex mu;
  int launches = 0;
  std::vector<std::weak_ptr<workerProc>> handles;
};

struct received {
  std::mutex mu;
  std::vector<std::pair<frameType, std::string>> frames;
  frameSink sink() {
    return [this](frameType t, std::vector<uint8_t> p) { add(t, std::string(p.begin(), p.end())); };
  }
  void add(frameType t, std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    frames.emplace_back(t, std::move(s));
  }
  bool has(frameType t, const std::string& payload) {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& f : frames)
      if (f.first == t && f.second == payload) return true;
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return frames.size();
  }
};

// A manager over the stand-in worker started with the given options.
struct workerFixture {
  explicit workerFixture(std::vector<std::string> args) {
    static int counter = 0;
    recordPath = std::string(::testing::TempDir()) + "worker-" + std::to_string(getpid()) + "-" +
                 std::to_string(counter++) + ".log";
    std::remove(recordPath.c_str());
    args.push_back("--record");
    args.push_back(recordPath);
    launcher = std::make_shared<watchedLauncher>(std::make_shared<localWorkerLauncher>(TEST_WORKER_EXE, args));
    mgr = std::make_unique<workerManager>(launcher);
  }
  ~workerFixture() {
    mgr.reset();
    // Every worker ends (by itself, or killed 2 s after its close) and is reaped; no task
    // of the manager keeps a handle after that.
    EXPECT_TRUE(eventually([&] { return launcher->allGone(); })) << "a worker outlived its manager";
    std::remove(recordPath.c_str());
  }
  std::string record() { return readFile(recordPath); }
  // Starts the manager and waits until its launch task has made the first worker current.
  void start() {
    mgr->start(&owner, got.sink());
    EXPECT_TRUE(eventually([&] { return logs.has("norvale-broker: worker launched"); }));
  }

  logCapture logs;
  std::string recordPath;
  std::shared_ptr<watchedLauncher> launcher;
  std::unique_ptr<workerManager> mgr;
  received got;
  int owner = 0;
};

}  // namespace

TEST(WorkerManager, EchoAndReleaseByOwner) {
  workerFixture f({});
  f.start();
  EXPECT_TRUE(f.logs.has("norvale-broker: worker launched (target=0)"));
  f.mgr->send(frameCtrl, std::string_view("idr"));
  EXPECT_TRUE(eventually([&] { return f.got.has(frameCtrl, "idr"); }));

  int other = 0;
  f.mgr->release(&other);  // not the starting owner: nothing happens
  f.mgr->send(frameInput, std::string_view(R"({"t":"key","code":"KeyA","down":true})"));
  EXPECT_TRUE(eventually([&] { return f.got.has(frameInput, R"({"t":"key","code":"KeyA","down":true})"); }));
  EXPECT_EQ(occurrences(f.record(), " bye"), 0);

  f.mgr->release(&f.owner);
  EXPECT_TRUE(eventually([&] { return occurrences(f.record(), " bye") == 1; })) << f.record();
  EXPECT_TRUE(eventually([&] { return f.launcher->allGone(); }));
  EXPECT_EQ(f.launcher->launchCount(), 1);
  EXPECT_FALSE(f.logs.has("exited unexpectedly"));
  // Nothing is current any more: sends go nowhere.
  size_t before = f.got.size();
  f.mgr->send(frameCtrl, std::string_view("idr"));
  EXPECT_EQ(f.got.size(), before);
}

TEST(WorkerManager, RelaunchNeedsACurrentWorker) {
  workerFixture f({});
  f.mgr->relaunch();
  f.mgr->setTarget(7);
  f.mgr->relaunch();
  EXPECT_EQ(f.launcher->launchCount(), 0);

  f.start();
  f.mgr->relaunch();
  EXPECT_TRUE(eventually([&] { return f.logs.count("norvale-broker: worker launched (target=7)") == 2; }));
  EXPECT_EQ(f.launcher->launchCount(), 2);
  // The replaced worker was told to go; the new one answers.
  EXPECT_TRUE(eventually([&] { return occurrences(f.record(), " bye") == 1; })) << f.record();
  f.mgr->send(frameCtrl, std::string_view("fps 30"));
  EXPECT_TRUE(eventually([&] { return f.got.has(frameCtrl, "fps 30"); }));

  f.mgr->stop();
  f.mgr->relaunch();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.launcher->launchCount(), 2);
}

TEST(WorkerManager, LaunchFailureIsReturned) {
  logCapture logs;
  auto launcher = std::make_shared<localWorkerLauncher>("/nonexistent/deskhost", std::vector<std::string>{});
  workerManager mgr(launcher);
  received got;
  int owner = 0;
  std::string failed;
  std::mutex mu;
  mgr.start(&owner, got.sink(),
            workerEvents{nullptr,
                         [&](const std::string& e) {
                           std::lock_guard<std::mutex> lk(mu);
                           failed = e;
                         },
                         nullptr});
  EXPECT_TRUE(eventually([&] { return logs.has("norvale-broker: worker start failed: "); }));
  EXPECT_TRUE(logs.has("/nonexistent/deskhost"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return failed.find("/nonexistent/deskhost") != std::string::npos;
  }));
  EXPECT_FALSE(logs.has("worker launched"));
}

// A worker that dies on its own comes back once after 600 ms; after stop, a worker that
// dies stays dead. A worker whose output is out of step is killed and replaced.
TEST(WorkerManager, RespawnAfterDeathNotAfterStop) {
  struct {
    const char* name;
    std::vector<std::string> args;
    bool poke;  // the death needs a frame
    std::string line;
  } cases[] = {
      {"crash after a frame", {"--crash-after", "1"}, true, ""},
      {"exit at start", {"--exit-now"}, false, ""},
      {"output out of step",
       {"--garbage"},
       false,
       "norvale-broker: worker IPC read error: ipc: frame type 1 length 16777217 exceeds max 16777216 (stream "
       "desync?)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    workerFixture f(c.args);
    f.start();
    if (c.poke) f.mgr->send(frameCtrl, std::string_view("idr"));
    EXPECT_TRUE(eventually([&] { return f.logs.count("worker launched (target=0)") >= 2; }));
    int died = f.logs.index("norvale-broker: worker exited unexpectedly; respawning after 600ms");
    ASSERT_GE(died, 0);
    if (!c.line.empty()) {
      EXPECT_TRUE(f.logs.has(c.line));
    }
    // A crash worker only dies when poked: it got exactly one respawn so far.
    if (c.poke) {
      EXPECT_EQ(f.launcher->launchCount(), 2);
    }
    // The crash worker takes BYE as the frame that kills it; none of it comes back. A
    // worker installed after stop would never end and the fixture would see it.
    f.mgr->stop();
    EXPECT_TRUE(eventually([&] { return f.launcher->allGone(); }));
    if (c.poke) {
      EXPECT_EQ(f.launcher->launchCount(), 2);
    }
  }
}

TEST(WorkerManager, StalledWorkerDropsMouseMovesFirst) {
  workerFixture f({"--stall-ms", "600000"});
  f.start();
  // One frame larger than the pipe holds the sender; then the queue fills.
  f.mgr->send(frameClipboard, std::vector<uint8_t>(1 << 20, 'x'));
  for (size_t i = 0; i < workerSendQueue; i++) f.mgr->send(frameCtrl, std::string_view("idr"));
  for (int i = 0; i < 250; i++) f.mgr->send(frameInput, std::string_view(R"({"t":"mmove","x":1,"y":2})"));
  const std::string key = R"({"t":"key","code":"Enter","down":true})";
  f.mgr->send(frameInput, std::string_view(key));

  EXPECT_EQ(f.logs.count("mouse moves dropped"), 3);
  for (int n : {1, 100, 200})
    EXPECT_EQ(f.logs.count(sfmt("norvale-broker: worker not reading: %d mouse moves dropped", n)), 1) << n;
  EXPECT_EQ(f.logs.count(
                sfmt("norvale-broker: worker not reading: frame type 20 (%zu bytes) dropped after 100ms", key.size())),
            1);
}

// close on a full queue: BYE cannot get through, yet the input is closed at once (the
// frame the sender was still pushing into the pipe is cut short) and the worker, which
// ignores the end of its input, is killed.
TEST(WorkerManager, CloseOnAFullQueueClosesInputAndKills) {
  workerFixture f({"--stall-ms", "300"});
  f.start();
  f.mgr->send(frameClipboard, std::vector<uint8_t>(1 << 20, 'x'));
  for (size_t i = 0; i < workerSendQueue; i++) f.mgr->send(frameCtrl, std::string_view("idr"));
  f.mgr->stop();
  EXPECT_TRUE(f.logs.has("norvale-broker: worker not reading: frame type 22 (0 bytes) dropped after 100ms"));
  EXPECT_TRUE(eventually([&] { return occurrences(f.record(), " eof ") == 1; })) << f.record();
  std::string rec = f.record();
  size_t read = std::stoul(rec.substr(rec.find(" eof ") + 5));
  EXPECT_LT(read, size_t(1) << 20) << "the worker got more than the frame that was cut short";
  EXPECT_TRUE(eventually([&] { return f.launcher->allGone(); }));
  EXPECT_EQ(f.logs.count("norvale-broker: worker send failed: "), 1);
}

// The sink still busy with a frame of the old worker when the new one takes over: that
// frame is finished before spawn returns, and nothing of the old worker follows.
TEST(WorkerManager, ReplacedWorkerFramesNeverFollowTheSwitch) {
  workerFixture f({"--spam-ms", "1"});
  std::mutex mu;
  std::vector<std::string> seen;  // payloads (worker pids) and the marker
  std::string first;
  std::atomic<bool> slow{false};
  f.mgr->start(&f.owner, [&](frameType, std::vector<uint8_t> p) {
    std::string id(p.begin(), p.end());
    {
      std::lock_guard<std::mutex> lk(mu);
      if (first.empty()) first = id;
    }
    if (slow && id == first) std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(id);
  });
  auto firstId = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return first;
  };
  ASSERT_TRUE(eventually([&] { return !firstId().empty(); }));
  slow = true;
  std::this_thread::sleep_for(50ms);  // let a frame of the first worker enter the sink
  ASSERT_EQ(f.mgr->spawn(), "");
  {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back("switched");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return seen.back() != "switched" && seen.back() != first;
  }));
  f.mgr->stop();
  // Both read tasks have ended: whatever they were delivering is in.
  ASSERT_TRUE(eventually([&] { return f.launcher->allGone(); }));
  std::lock_guard<std::mutex> lk(mu);
  auto mark = std::find(seen.begin(), seen.end(), "switched");
  EXPECT_EQ(std::count(mark, seen.end(), first), 0) << "frames of the replaced worker after the switch";
}

namespace {

// A worker made of pipes held by the test: its input can be read, its output ended.
struct pipeWorker {
  int inR = -1, outW = -1;
  std::shared_ptr<workerProc> handle;
  std::atomic<bool> killed{false};
  pipeWorker() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    inR = in[0];
    outW = out[1];
    handle = std::make_shared<workerProc>(
        in[1], out[0], -1, [this] { end(); }, [] {});
  }
  ~pipeWorker() {
    end();
    close(inR);
  }
  // The process "dies": its output ends.
  void end() {
    if (!killed.exchange(true)) close(outW);
  }
  // Everything written to the worker's input until it is closed, or "" after a wait
  // that would mean it never is.
  std::string inputUntilClosed() {
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd p{inR, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return "(input never closed)";
      ssize_t n = read(inR, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }
};

}  // namespace

// A respawn whose launch is still running when stop comes: the new worker is not kept.
TEST(WorkerManager, StopDuringRespawnLaunch) {
  logCapture logs;
  auto a = std::make_shared<pipeWorker>(), bw = std::make_shared<pipeWorker>();
  struct heldLauncher : workerLauncher {
    std::shared_ptr<pipeWorker> a, b;
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool go = false;
    std::shared_ptr<workerProc> launch(uint32_t, std::string&) override {
      std::unique_lock<std::mutex> lk(mu);
      if (++calls == 1) return a->handle;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      return b->handle;
    }
  };
  auto launcher = std::make_shared<heldLauncher>();
  launcher->a = a;
  launcher->b = bw;
  {
    workerManager mgr(launcher);
    received got;
    int owner = 0;
    mgr.start(&owner, got.sink());
    ASSERT_TRUE(eventually([&] { return logs.has("norvale-broker: worker launched"); }));
    a->end();  // the first worker dies on its own
    {
      std::unique_lock<std::mutex> lk(launcher->mu);
      ASSERT_TRUE(launcher->cv.wait_for(lk, 10s, [&] { return launcher->calls == 2; }));
    }
    EXPECT_TRUE(logs.has("norvale-broker: worker exited unexpectedly; respawning after 600ms"));
    mgr.stop();
    {
      std::lock_guard<std::mutex> lk(launcher->mu);
      launcher->go = true;
    }
    launcher->cv.notify_all();
    // The late worker is told to go and its input is closed.
    EXPECT_EQ(bw->inputUntilClosed(), std::string("\x16\0\0\0\0", 5));
  }
  std::weak_ptr<workerProc> ha = a->handle, hb = bw->handle;
  a->handle.reset();
  bw->handle.reset();
  EXPECT_TRUE(eventually([&] { return ha.expired() && hb.expired(); }));
}

namespace {

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool processGone(pid_t pid) {
  std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  return st.empty() || (p != std::string::npos && p + 2 < st.size() && (st[p + 2] == 'Z' || st[p + 2] == 'X'));
}

// The number after "<pid> <event> " in a record, or (event "start") the pid itself.
pid_t recorded(const std::string& rec, const std::string& event) {
  std::istringstream in(rec);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string pid, ev, arg;
    w >> pid >> ev >> arg;
    if (ev == event) return static_cast<pid_t>(std::stol(event == "start" ? pid : arg));
  }
  return 0;
}

}  // namespace

// A worker stopped (SIGSTOP) with its pipe and the queue full.
TEST(WorkerManager, StoppedWorker) {
  const std::string keyDown = R"({"t":"key","code":4,"down":true})";
  const std::string release = R"({"b":"","code":4,"down":false,"t":"key"})";
  struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void(workerFixture&, pid_t)> run;
  } cases[] = {
      {"600 key events cost one wait, not one each; the releases they dropped follow once it reads again",
       {},
       [&](workerFixture& f, pid_t worker) {
         f.mgr->send(frameInput, std::string_view(keyDown));
         ASSERT_TRUE(eventually([&] { return f.got.has(frameInput, keyDown); }));
         ASSERT_EQ(kill(worker, SIGSTOP), 0);
         f.mgr->send(frameClipboard, std::vector<uint8_t>(1 << 20, 'x'));
         for (size_t i = 0; i < workerSendQueue; i++) f.mgr->send(frameCtrl, std::string_view("idr"));
         auto t0 = std::chrono::steady_clock::now();
         for (int i = 0; i < 599; i++)
           f.mgr->send(frameInput, sfmt(R"({"t":"key","code":5,"down":%s})", i % 2 ? "false" : "true"));
         f.mgr->send(frameInput, std::string_view(R"({"t":"key","code":4,"down":false})"));
         auto took = std::chrono::steady_clock::now() - t0;
         EXPECT_LT(took, 1s) << "the device's input channel waited " << durStr(took);
         EXPECT_EQ(f.logs.count("dropping further frames until it reads again"), 1);
         ASSERT_EQ(kill(worker, SIGCONT), 0);
         // The worker reads again: the release it missed comes without anything more sent.
         EXPECT_TRUE(eventually([&] { return f.got.has(frameInput, release); }));
         // (The count includes the frames sent above before the queue had room again.)
         EXPECT_EQ(f.logs.count("norvale-broker: worker reading again; "), 1);
         EXPECT_TRUE(f.logs.has(" frame(s) dropped meanwhile, 2 held key(s)/button(s) released"));
       }},
      {"shutdown waits for the kill, and the worker's children go with it",
       {"--child"},
       [&](workerFixture& f, pid_t worker) {
         ASSERT_TRUE(eventually([&] { return recorded(f.record(), "child") > 0; }));
         pid_t child = recorded(f.record(), "child");
         ASSERT_EQ(kill(worker, SIGSTOP), 0);
         auto t0 = std::chrono::steady_clock::now();
         f.mgr->close();
         auto took = std::chrono::steady_clock::now() - t0;
         EXPECT_LT(took, 5s);
         EXPECT_TRUE(processGone(worker)) << "the worker outlived the shutdown";
         EXPECT_TRUE(eventually([&] { return processGone(child); }, 2s)) << "the worker's child was left behind";
         kill(child, SIGKILL);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    workerFixture f(c.args);
    f.start();
    ASSERT_TRUE(eventually([&] { return recorded(f.record(), "start") > 0; }));
    pid_t worker = recorded(f.record(), "start");
    c.run(f, worker);
    kill(worker, SIGCONT);
  }
}

namespace {

// A launcher whose every call follows a script: fail (with an error that may work later
// when it starts with "later"), or start the stand-in worker; hold lets a test keep a
// call waiting until it says go.
struct scriptedLauncher : workerLauncher {
  struct step {
    std::string fail;
    bool hold = false;
  };
  explicit scriptedLauncher(std::vector<step> steps)
      : steps(std::move(steps)),
        inner(std::make_shared<localWorkerLauncher>(TEST_WORKER_EXE, std::vector<std::string>{})) {}
  std::shared_ptr<workerProc> launch(uint32_t target, std::string& err) override {
    step s;
    {
      std::unique_lock<std::mutex> lk(mu);
      int n = static_cast<int>(targets.size());
      targets.push_back(target);
      if (n < static_cast<int>(steps.size())) s = steps[n];
      cv.notify_all();
      if (s.hold) cv.wait(lk, [&] { return go > n; });
    }
    if (!s.fail.empty()) {
      err = s.fail;
      return nullptr;
    }
    return inner->launch(target, err);
  }
  bool mayWorkLater(const std::string& err) const override { return err.starts_with("later"); }
  size_t calls() {
    std::lock_guard<std::mutex> lk(mu);
    return targets.size();
  }
  bool waitCalls(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return targets.size() >= n; });
  }
  void release(int upTo) {
    std::lock_guard<std::mutex> lk(mu);
    go = upTo;
    cv.notify_all();
  }
  std::vector<step> steps;
  std::shared_ptr<localWorkerLauncher> inner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> targets;
  int go = 0;
};

}  // namespace

// When launches happen: on the manager's task, again after failures that may pass, not
// after those that will not, and for the target that holds when the launch ends.
TEST(WorkerManager, LaunchRules) {
  using step = scriptedLauncher::step;
  struct {
    const char* name;
    std::vector<step> steps;
    std::function<void(workerManager&, scriptedLauncher&, logCapture&)> run;
  } cases[] = {
      {"start returns while the launch waits",
       {{"", true}},
       [](workerManager& m, scriptedLauncher& l, logCapture& logs) {
         int owner = 0;
         received got;
         auto t0 = std::chrono::steady_clock::now();
         m.start(&owner, got.sink());
         EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
         ASSERT_TRUE(l.waitCalls(1));
         l.release(1);
         EXPECT_TRUE(eventually([&] { return logs.has("norvale-broker: worker launched (target=3)"); }));
       }},
      {"a failure that may pass is tried again after 1 s, then 2 s",
       {{"later: display :9 is not up"}, {"later: display :9 is not up"}, {}},
       [](workerManager& m, scriptedLauncher& l, logCapture& logs) {
         int owner = 0;
         received got;
         m.start(&owner, got.sink());
         EXPECT_TRUE(eventually([&] { return logs.has("norvale-broker: worker launched (target=3)"); }, 10s));
         EXPECT_TRUE(logs.has("norvale-broker: worker start failed: later: display :9 is not up; trying again in 1s"));
         EXPECT_TRUE(logs.has("norvale-broker: worker start failed: later: display :9 is not up; trying again in 2s"));
         EXPECT_EQ(l.calls(), 3u);
       }},
      {"a launch error is given up on and told; a later move starts a worker though none is current",
       {{"worker could not start in session 3 as nobody: exec: Permission denied"}, {}},
       [](workerManager& m, scriptedLauncher& l, logCapture& logs) {
         int owner = 0;
         received got;
         std::atomic<int> failed{0};
         m.start(&owner, got.sink(), workerEvents{nullptr, [&](const std::string&) { failed++; }, nullptr});
         EXPECT_TRUE(eventually([&] { return failed == 1; }));
         std::this_thread::sleep_for(1500ms);
         EXPECT_EQ(l.calls(), 1u) << "tried again after an error that does not pass";
         EXPECT_EQ(logs.count("worker start failed"), 1);
         EXPECT_EQ(m.moveTo(5), workerManager::moveOutcome::launching);
         EXPECT_TRUE(eventually([&] { return logs.has("norvale-broker: worker launched (target=5)"); }));
         EXPECT_TRUE(m.runsIn(5));
       }},
      {"a move during a launch replaces the new worker at once",
       {{"", true}, {}},
       [](workerManager& m, scriptedLauncher& l, logCapture& logs) {
         int owner = 0;
         received got;
         m.start(&owner, got.sink());
         ASSERT_TRUE(l.waitCalls(1));
         EXPECT_EQ(m.moveTo(4), workerManager::moveOutcome::launching);
         l.release(1);
         EXPECT_TRUE(eventually([&] { return m.runsIn(4); }));
         EXPECT_TRUE(logs.has("norvale-broker: worker launched for target 3, which is no longer the target (4)"));
         EXPECT_FALSE(logs.has("norvale-broker: worker launched (target=3)"));
         EXPECT_EQ(l.targets, (std::vector<uint32_t>{3, 4}));
       }},
      {"a move back to the session the worker runs in starts nothing",
       {{}, {}},
       [](workerManager& m, scriptedLauncher& l, logCapture& logs) {
         int owner = 0;
         received got;
         m.start(&owner, got.sink());
         ASSERT_TRUE(eventually([&] { return m.runsIn(3); }));
         EXPECT_EQ(m.moveTo(3), workerManager::moveOutcome::staying);
         std::this_thread::sleep_for(200ms);
         EXPECT_EQ(l.calls(), 1u);
         EXPECT_EQ(logs.count("worker launched"), 1);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logCapture logs;
    auto l = std::make_shared<scriptedLauncher>(c.steps);
    {
      workerManager m(l);
      m.setTarget(3);
      c.run(m, *l, logs);
      l->release(100);
    }
  }
}
