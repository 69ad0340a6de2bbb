// norvale-capture against a real X server: an Xvfb started by the test on a
// display number of its own, stopped at the end.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "test_streams.h"

extern char** environ;

using namespace norvale::capture::test;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  std::vector<char*> a, e;
  for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry) {
    number_ = 150 + static_cast<int>(getpid() % 80);
    display = ":" + std::to_string(number_);
    int devnull = open("/dev/null", O_WRONLY);
    pid_ = spawn({"/usr/bin/Xvfb", display, "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, display, -1,
                 devnull, devnull);
    close(devnull);
    for (int i = 0; i < 100; ++i) {
      if (Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Xvfb() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitExit(pid_, 5000ms);
      pid_ = -1;
    }
  }
  std::string run(const std::string& command) {
    std::string out;
    runCommand("DISPLAY=" + display + " " + command, &out);
    return out;
  }
  std::string display;

 private:
  int number_;
  pid_t pid_ = -1;
};

// A running norvale-capture with its three pipes; units are timed as they arrive.
class Capture {
 public:
  Capture(const std::string& display, std::vector<std::string> args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    args.insert(args.begin(), NORVALE_CAPTURE_EXE);
    pid_ = spawn(args, display, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    outThread_ = std::thread([this, fd = out[0]] { readOut(fd); });
    errThread_ = std::thread([this, fd = err[0]] { readErr(fd); });
  }
  ~Capture() {
    closeInput();
    if (pid_ > 0) exitCode(10s);
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  int exitCode(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return code_;
    code_ = waitExit(pid_, timeout);
    pid_ = -1;
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return code_;
  }
  std::vector<Bytes> units() {
    std::lock_guard l(m_);
    return units_;
  }
  std::vector<SteadyTime> times() {
    std::lock_guard l(m_);
    return times_;
  }
  std::string errors() {
    std::lock_guard l(m_);
    return err_;
  }
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (errors().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void readOut(int fd) {
    Bytes pending;
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      auto now = std::chrono::steady_clock::now();
      pending.insert(pending.end(), buf, buf + n);
      Bytes rest;
      auto complete = splitAccessUnits(pending, &rest);
      pending.swap(rest);
      std::lock_guard l(m_);
      for (auto& u : complete) {
        units_.push_back(std::move(u));
        times_.push_back(now);
      }
    }
    close(fd);
  }
  void readErr(int fd) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard l(m_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int code_ = -1;
  std::thread outThread_, errThread_;
  std::mutex m_;
  std::vector<Bytes> units_;
  std::vector<SteadyTime> times_;
  std::string err_;
};

bool isIdr(const Bytes& au) {
  auto t = nalTypes(au);
  return std::find(t.begin(), t.end(), 5) != t.end();
}

double ms(SteadyTime a, SteadyTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Xvfb's RandR offers one monitor ("screen"), which it does not report as primary,
// and accepts neither user monitors (--setmonitor) nor size changes; the
// multi-monitor order and the size change are covered by the unit tests.
TEST(X11Capture, ListDisplays) {
  Xvfb x("800x600x24");
  std::string out;
  int code = runCommand(
      "DISPLAY=" + x.display + " " + NORVALE_CAPTURE_EXE + " --fps 5 --bogus --list-displays 2>/dev/null", &out);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "[{\"index\":0,\"name\":\"Display 1\",\"width\":800,\"height\":600,\"primary\":false}]");
}

TEST(X11Capture, MotionStreamIdrCommandAndShutdown) {
  Xvfb x("640x480x24");
  int devnull = open("/dev/null", O_WRONLY);
  pid_t painter = spawn({NORVALE_PAINTER_EXE, "--mode", "motion", "--fps", "30"}, x.display, -1, devnull, devnull);
  close(devnull);
  std::this_thread::sleep_for(500ms);
  Capture cap(x.display, {"--fps", "30", "--bitrate", "4M", "--unknown-option", "7"});
  ASSERT_TRUE(cap.waitForError("streaming started", 10s)) << cap.errors();
  std::this_thread::sleep_for(1500ms);
  cap.send("idr");
  cap.send("IDR");
  std::this_thread::sleep_for(1500ms);
  cap.closeInput();
  EXPECT_EQ(cap.exitCode(10s), 0);
  kill(painter, SIGTERM);
  waitExit(painter, 2000ms);

  std::string err = cap.errors();
  EXPECT_NE(err.find("norvale-capture: unknown argument --unknown-option\nnorvale-capture: unknown argument 7\n"),
            std::string::npos);
  EXPECT_NE(err.find("norvale-capture: unknown command IDR\n"), std::string::npos);
  EXPECT_NE(err.find("norvale-capture: [capture-state] live\nnorvale-capture: source 640x480 via X11\n"),
            std::string::npos);
  EXPECT_NE(err.find("norvale-capture: encode 640x480 @ 30 fps, 4000000 bps\n"), std::string::npos);
  EXPECT_NE(err.find("norvale-capture: [stats] out="), std::string::npos);
  EXPECT_EQ(err.substr(err.size() - 31), "norvale-capture: shutting down\n");

  auto units = cap.units();
  ASSERT_GE(units.size(), 45u) << "about 90 pictures in 3 s of motion";
  int idrs = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto t = nalTypes(units[i]);
    EXPECT_NE(t.front(), 9) << "unit " << i;
    if (!isIdr(units[i])) continue;
    ++idrs;
    auto slice = std::find(t.begin(), t.end(), 5);
    EXPECT_TRUE(std::find(t.begin(), slice, 7) != slice && std::find(t.begin(), slice, 8) != slice);
  }
  EXPECT_TRUE(isIdr(units[0]));
  EXPECT_EQ(idrs, 2) << "the first picture and the one after \"idr\"";

  Bytes all;
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  all.resize(all.size() - 6);
  std::string path = std::string(NORVALE_TEST_TMP) + "/x11_motion.h264";
  writeFile(path, all);
  std::string errors, probe;
  runCommand("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null -", &errors);
  EXPECT_EQ(errors, "");
  runCommand(
      "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
      "-of csv=p=0 " +
          path,
      &probe);
  EXPECT_EQ(probe, "640,480," + std::to_string(units.size()) + "\n");
}

// Paints a small window of the test's own in a new colour.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 100, 100, 0, 0, 0);
    XMapWindow(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XSync(dpy_, False);
  }
  ~Painter() { XCloseDisplay(dpy_); }
  SteadyTime paint(unsigned long colour) {
    XSetForeground(dpy_, gc_, colour);
    XFillRectangle(dpy_, win_, gc_, 0, 0, 100, 100);
    XSync(dpy_, False);
    return std::chrono::steady_clock::now();
  }

 private:
  Display* dpy_;
  Window win_;
  GC gc_;
};

TEST(X11Capture, TheXServerEndingIsFatal) {
  Xvfb x("320x240x24");
  Capture cap(x.display, {"--fps", "30", "--idle-skip", "false"});
  ASSERT_TRUE(cap.waitForError("streaming started", 10s)) << cap.errors();
  std::this_thread::sleep_for(300ms);
  x.stop();
  EXPECT_EQ(cap.exitCode(10s), 1);
  EXPECT_NE(cap.errors().find("norvale-capture: fatal: lost the connection to the X server\n"), std::string::npos)
      << cap.errors();
}

TEST(X11Capture, IdleSkipOnAStillScreen) {
  Xvfb x("640x480x24");
  Painter painter(x.display);
  Capture cap(x.display, {"--fps", "30"});
  ASSERT_TRUE(cap.waitForError("streaming started", 10s));
  std::this_thread::sleep_for(1000ms);
  SteadyTime last{};
  for (int i = 0; i < 5; ++i) {
    last = painter.paint(0x102030u * static_cast<unsigned>(i + 1));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(5000ms);
  // Stats keep coming on a still screen, because skipped ticks check them too.
  std::string err = cap.errors();
  cap.closeInput();
  EXPECT_EQ(cap.exitCode(10s), 0);
  auto times = cap.times();
  std::vector<double> after;
  for (auto t : times)
    if (t > last) after.push_back(ms(last, t));
  ASSERT_GE(after.size(), 4u);
  EXPECT_LT(after[0], 150) << "the last change itself";
  EXPECT_NEAR(after[1], 300, 150) << "one picture 300 ms after the last change";
  EXPECT_NEAR(after[2] - after[1], 2000, 300) << "then one every 2 s";
  EXPECT_NEAR(after[3] - after[2], 2000, 300);
  std::size_t stats = 0;
  for (std::size_t p = err.find("[stats]"); p != std::string::npos; p = err.find("[stats]", p + 1)) ++stats;
  EXPECT_GE(stats, 4u);
}

TEST(X11Capture, IdleSkipOffEncodesEveryTickAndIdrOnStillScreen) {
  Xvfb x("640x480x24");
  Capture cap(x.display, {"--fps", "20", "--idle-skip", "false"});
  ASSERT_TRUE(cap.waitForError("streaming started", 10s));
  std::this_thread::sleep_for(3000ms);
  auto before = cap.units().size();
  cap.closeInput();
  EXPECT_EQ(cap.exitCode(10s), 0);
  EXPECT_NEAR(static_cast<double>(before), 60, 15) << "20 pictures a second";

  Capture idle(x.display, {"--fps", "20"});
  ASSERT_TRUE(idle.waitForError("streaming started", 10s));
  std::this_thread::sleep_for(700ms);
  auto n = idle.units().size();
  auto sent = std::chrono::steady_clock::now();
  idle.send("idr");
  std::this_thread::sleep_for(500ms);
  auto units = idle.units();
  auto times = idle.times();
  idle.closeInput();
  EXPECT_EQ(idle.exitCode(10s), 0);
  ASSERT_GT(units.size(), n) << "\"idr\" on a still screen encodes the next tick";
  EXPECT_TRUE(isIdr(units[n]));
  EXPECT_LT(ms(sent, times[n]), 300);
}

// The last picture of a stream as RGB, decoded by ffmpeg.
Bytes lastPictureRgb(const std::vector<Bytes>& units, int width, int height, const std::string& name) {
  Bytes all;
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  std::string path = std::string(NORVALE_TEST_TMP) + "/" + name;
  writeFile(path + ".h264", all);
  std::string out;
  runCommand("ffmpeg -nostdin -v error -y -f h264 -i " + path + ".h264 -f rawvideo -pix_fmt rgb24 " + path + ".rgb",
             &out);
  Bytes rgb = readFile(path + ".rgb");
  std::size_t size = static_cast<std::size_t>(width) * height * 3;
  if (rgb.size() < size) return {};
  return Bytes(rgb.end() - static_cast<std::ptrdiff_t>(size), rgb.end());
}

// Distance of the pixel at (x, y) from a 0xRRGGBB colour (largest channel difference).
int distance(const Bytes& rgb, int width, int x, int y, unsigned colour) {
  const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  int d = 0;
  for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(p[k] - static_cast<int>((colour >> (16 - 8 * k)) & 0xFF)));
  return d;
}

// Only the changed parts of the screen are converted again; every change must still
// reach the pictures, in whichever of the converter's pictures it lands, and the
// pointer drawn into the picture must leave no trace where it was.
TEST(X11Capture, EveryChangedAreaAndThePointerReachThePicture) {
  const int w = 320, h = 240;
  Xvfb x("320x240x24");
  Display* dpy = XOpenDisplay(x.display.c_str());
  ASSERT_NE(dpy, nullptr);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0x808080;
  attrs.override_redirect = True;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 60, 60);
  XSync(dpy, False);

  Capture cap(x.display, {"--fps", "30", "--bitrate", "8M", "--cursor", "true"});
  ASSERT_TRUE(cap.waitForError("streaming started", 10s)) << cap.errors();
  std::this_thread::sleep_for(300ms);
  // Eleven squares at odd and even places, some painted in the same tick, some far
  // apart, so that later changes land in ring pictures that missed earlier ones.
  struct Square {
    int x, y;
    unsigned colour;
  };
  const Square squares[] = {{5, 7, 0xff0000},     {41, 12, 0x00ff00},   {97, 33, 0x0000ff},  {150, 9, 0xffff00},
                            {201, 51, 0xff00ff},  {255, 99, 0x00ffff},  {13, 150, 0xffffff}, {77, 181, 0x000000},
                            {131, 120, 0xff8000}, {187, 201, 0x0080ff}, {290, 210, 0x80ff00}};
  int n = 0;
  for (const auto& sq : squares) {
    XSetForeground(dpy, gc, sq.colour);
    XFillRectangle(dpy, win, gc, sq.x, sq.y, 21, 19);
    XSync(dpy, False);
    std::this_thread::sleep_for(n++ % 3 == 0 ? 10ms : 120ms);
  }
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 230, 160);
  XSync(dpy, False);
  std::this_thread::sleep_for(800ms);
  cap.closeInput();
  EXPECT_EQ(cap.exitCode(10s), 0);
  XCloseDisplay(dpy);

  Bytes rgb = lastPictureRgb(cap.units(), w, h, "x11_changes");
  ASSERT_FALSE(rgb.empty()) << "no decodable picture";
  for (const auto& sq : squares)
    for (auto [dx, dy] : {std::pair{2, 2}, {10, 9}, {18, 16}})
      EXPECT_LE(distance(rgb, w, sq.x + dx, sq.y + dy, sq.colour), 24)
          << "square at " << sq.x << "," << sq.y << " point +" << dx << ",+" << dy;
  int oldTrace = 0, pointer = 0;
  for (int y = 58; y < 72; ++y)
    for (int xx = 58; xx < 68; ++xx) oldTrace = std::max(oldTrace, distance(rgb, w, xx, y, 0x808080));
  for (int y = 160; y < 174; ++y)
    for (int xx = 230; xx < 240; ++xx) pointer = std::max(pointer, distance(rgb, w, xx, y, 0x808080));
  EXPECT_LE(oldTrace, 24) << "the pointer's old place is background again";
  EXPECT_GT(pointer, 60) << "the pointer is drawn at its new place";
}

}  // namespace
