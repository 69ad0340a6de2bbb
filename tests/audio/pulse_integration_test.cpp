// norvale-audio against a real PulseAudio daemon that this test starts in a private runtime
// directory with a null sink as the default sink. Tones are played with sox and paplay; the
// program's output is decoded with libopus.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <regex>
#include <thread>

#include "child_process.h"

namespace norvale::audio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

bool haveTools() {
  for (const char* t : {"pulseaudio", "pactl", "paplay", "sox"})
    if (!runToEnd({"sh", "-c", std::string("command -v ") + t + " >/dev/null"}, {})) return false;
  return true;
}

struct tempDir {
  fs::path path;
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "norvale-audio-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A PulseAudio daemon with one null sink, reachable only through its own socket.
class pulseDaemon {
 public:
  explicit pulseDaemon(const fs::path& dir) : dir_(dir) {}

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.string()},
            {"XDG_RUNTIME_DIR", dir_.string()},
            {"PULSE_RUNTIME_PATH", dir_.string()},
            {"PULSE_SERVER", "unix:" + (dir_ / "native").string()}};
  }

  void start(unsigned rate, const std::string& format, unsigned channels) {
    const std::string sink = "module-null-sink sink_name=norvale_test rate=" + std::to_string(rate) +
                             " format=" + format + " channels=" + std::to_string(channels) +
                             (channels == 1 ? " channel_map=mono" : "");
    // Running as root needs --system=false spelled out; a pid file would tie the daemon
    // to the user's runtime directory.
    proc_ = std::make_unique<childProcess>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
                                 "--disallow-exit", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                                 "--log-target=stderr", "-L", sink, "-L",
                                 "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()},
        env(), childPipes{}, (dir_ / "pulseaudio.log").string());
    const auto until = steady::now() + 10s;
    while (!runToEnd({"pactl", "info"}, env(), 2s)) {
      if (steady::now() > until || !proc_->running()) throw std::runtime_error("pulseaudio did not come up");
      std::this_thread::sleep_for(50ms);
    }
    if (!runToEnd({"pactl", "set-default-sink", "norvale_test"}, env()))
      throw std::runtime_error("cannot set the default sink");
  }
  void kill() {
    if (!proc_) return;
    proc_->kill(SIGKILL);
    proc_->wait(5s);
    proc_.reset();
  }
  // Plays a sine tone into the default sink and waits until it has been played.
  void playTone(double hz, double seconds, unsigned rate, unsigned channels) const {
    const std::string wav = (dir_ / "tone.wav").string();
    ASSERT_TRUE(runToEnd({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav,
                          "synth", std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"},
                         {}));
    ASSERT_TRUE(runToEnd({"paplay", wav}, env()));
  }

 private:
  fs::path dir_;
  std::unique_ptr<childProcess> proc_;
};

// norvale-audio with its output split into packets and its standard error into lines.
class audioProgram {
 public:
  struct packet {
    steady::time_point arrived;
    std::vector<std::uint8_t> bytes;
  };

  explicit audioProgram(const std::map<std::string, std::string>& env)
      : proc_({NORVALE_AUDIO_BIN}, env, childPipes{true, true, true}) {
    outReader_ = std::thread([this] { readPackets(); });
    errReader_ = std::thread([this] { readLines(); });
  }
  ~audioProgram() {
    proc_.kill(SIGKILL);
    proc_.wait(5s);
    outReader_.join();
    errReader_.join();
  }

  std::vector<packet> packets() {
    std::lock_guard l(mu_);
    return packets_;
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Waits until at least `count` lines contain `text`.
  bool waitForLines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = steady::now() + timeout;
    for (;;) {
      std::size_t n = 0;
      for (const auto& l : lines()) n += l.find(text) != std::string::npos;
      if (n >= count) return true;
      if (steady::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::size_t packetCount() {
    std::lock_guard l(mu_);
    return packets_.size();
  }
  void closeStdin() { proc_.closeStdin(); }
  std::optional<int> wait(std::chrono::milliseconds t) { return proc_.wait(t); }
  bool framingBroken() const { return framingBroken_; }

 private:
  bool readFully(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  void readPackets() {
    for (;;) {
      std::uint8_t len[2];
      if (!readFully(proc_.stdoutFd(), len, 2)) return;
      const std::size_t n = std::size_t(len[0]) << 8 | len[1];
      if (n == 0 || n > 1500) {
        framingBroken_ = true;
        return;
      }
      packet p{{}, std::vector<std::uint8_t>(n)};
      if (!readFully(proc_.stdoutFd(), p.bytes.data(), n)) return;
      p.arrived = steady::now();
      std::lock_guard l(mu_);
      packets_.push_back(std::move(p));
    }
  }
  void readLines() {
    std::string buf;
    char chunk[256];
    for (;;) {
      ssize_t r = ::read(proc_.stderrFd(), chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      buf.append(chunk, std::size_t(r));
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
        std::lock_guard l(mu_);
        lines_.push_back(buf.substr(0, nl));
      }
    }
  }

  childProcess proc_;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::vector<packet> packets_;
  std::vector<std::string> lines_;
  std::atomic<bool> framingBroken_{false};
};

// Decodes packets to 48 kHz stereo, then keeps the left channel.
std::vector<float> decodeLeft(const std::vector<audioProgram::packet>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<float> left, pcm(960 * 2);
  for (const auto& p : packets) {
    const int n = opus_decode_float(dec, p.bytes.data(), opus_int32(p.bytes.size()), pcm.data(), 960, 0);
    EXPECT_EQ(n, 960);
    for (int i = 0; i < n; ++i) left.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);
  return left;
}

double rms(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return n ? std::sqrt(e / double(n)) : 0;
}

double power(const std::vector<float>& x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 50 Hz and 5 kHz: a coarse scan refined to 0.1 Hz.
double dominantFrequency(const std::vector<float>& x) {
  double best = 50, bestP = -1;
  for (double f = 50; f <= 5000; f += 5)
    if (double p = power(x, f); p > bestP) bestP = p, best = f;
  const double lo = best - 5, hi = best + 5;
  for (double f = lo; f <= hi; f += 0.1)
    if (double p = power(x, f); p > bestP) bestP = p, best = f;
  return best;
}

// For each 5 ms window, the ratio of what a sine of frequency hz (fitted per window) does
// not explain to the window's level. A click or a jump at a buffer border stands out.
std::vector<double> residuals(const std::vector<float>& x, double hz) {
  const std::size_t win = 240;
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  std::vector<double> out;
  for (std::size_t at = 0; at + win <= x.size(); at += win) {
    // Least squares for a*cos + b*sin + c: 3x3 normal equations.
    double m[3][4] = {};
    for (std::size_t i = 0; i < win; ++i) {
      const double b[3] = {std::cos(w * double(i)), std::sin(w * double(i)), 1.0};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
        m[r][3] += b[r] * x[at + i];
      }
    }
    for (int p = 0; p < 3; ++p)
      for (int r = 0; r < 3; ++r)
        if (r != p) {
          const double f = m[r][p] / m[p][p];
          for (int c = 0; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], c0 = m[2][3] / m[2][2];
    double res = 0;
    for (std::size_t i = 0; i < win; ++i) {
      const double d = x[at + i] - (a * std::cos(w * double(i)) + b * std::sin(w * double(i)) + c0);
      res += d * d;
    }
    out.push_back(std::sqrt(res / double(win)) / std::max(rms(&x[at], win), 1e-9));
  }
  return out;
}

double meanIntervalMs(const std::vector<audioProgram::packet>& p) {
  if (p.size() < 2) return 0;
  return std::chrono::duration<double, std::milli>(p.back().arrived - p.front().arrived).count() / double(p.size() - 1);
}

class PulseLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "pulseaudio, pactl, paplay or sox missing";
  }
  void TearDown() override {
    if (HasFailure() && dir_) {
      std::ifstream log(dir_->path / "pulseaudio.log");
      std::cerr << "pulseaudio log:\n" << log.rdbuf();
    }
  }
  std::unique_ptr<tempDir> dir_ = std::make_unique<tempDir>();
};

struct sinkCase {
  const char* name;
  unsigned rate;
  const char* format;
  unsigned channels;
  double toneHz;
  const char* mixLine;
  bool toneComesThrough;
};

TEST_F(PulseLoopback, StreamsWhatTheDefaultSinkPlays) {
  const sinkCase cases[] = {
      {"48 kHz float stereo", 48000, "float32le", 2, 1000, "norvale-audio: mix format 48000 Hz, 2 ch, f32", true},
      {"44.1 kHz 16-bit stereo", 44100, "s16le", 2, 997, "norvale-audio: mix format 44100 Hz, 2 ch, pcm", true},
      {"22.05 kHz 16-bit mono", 22050, "s16le", 1, 440, "norvale-audio: mix format 22050 Hz, 1 ch, pcm", true},
      {"24-bit sink carries silence", 48000, "s24le", 2, 1000, "norvale-audio: mix format 48000 Hz, 2 ch, pcm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pulseDaemon pulse(dir_->path);
    ASSERT_NO_THROW(pulse.start(c.rate, c.format, c.channels));
    audioProgram prog(pulse.env());
    ASSERT_TRUE(prog.waitForLines("streaming started", 1, 10s));
    std::this_thread::sleep_for(600ms);
    const std::size_t toneFrom = prog.packetCount();
    pulse.playTone(c.toneHz, 1.5, c.rate, c.channels);
    std::this_thread::sleep_for(300ms);
    const std::size_t toneTo = prog.packetCount();
    prog.closeStdin();
    const auto st = prog.wait(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    const auto lines = prog.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.mixLine);
    EXPECT_EQ(lines[1], "norvale-audio: streaming started (Opus 48k stereo, 96000 bps)");
    EXPECT_EQ(lines[2], "norvale-audio: stopped");
    EXPECT_FALSE(prog.framingBroken());

    const auto packets = prog.packets();
    const double interval = meanIntervalMs(packets);
    EXPECT_NEAR(interval, 20.0, 1.0);
    const auto pcm = decodeLeft(packets);
    // Nothing plays before the tone (skipping the decoder's start-up).
    const double before = rms(pcm.data() + 960 * 5, (toneFrom - 5) * 960);
    EXPECT_LT(before, 1e-3);
    // The loud packets of the tone, without its first and last 100 ms.
    std::size_t first = toneFrom, last = toneTo;
    while (first < toneTo && rms(&pcm[first * 960], 960) < 0.05) ++first;
    while (last > first && rms(&pcm[(last - 1) * 960], 960) < 0.05) --last;
    std::cout << "[ " << c.name << " ] mean packet interval " << interval << " ms, " << packets.size() << " packets, "
              << (last - first) << " with the tone";
    if (!c.toneComesThrough) {
      std::cout << ", level while playing " << rms(&pcm[toneFrom * 960], (toneTo - toneFrom) * 960) << "\n";
      EXPECT_EQ(first, last) << "a 24-bit sink must carry silence";
      continue;
    }
    ASSERT_GT(last - first, 60u) << "the 1.5 s tone did not come through";
    const std::vector<float> tone(pcm.begin() + long(first + 5) * 960, pcm.begin() + long(last - 5) * 960);
    const double hz = dominantFrequency(tone);
    const auto res = residuals(tone, hz);
    const auto clicks = std::count_if(res.begin(), res.end(), [](double r) { return r > 0.03; });
    std::cout << ", dominant " << hz << " Hz, worst 5 ms residual " << *std::max_element(res.begin(), res.end()) << ", "
              << clicks << " of " << res.size() << " windows above 0.03\n";
    EXPECT_NEAR(hz, c.toneHz, 1.0);
    // A jump at every capture buffer (10 ms) would spoil half the windows; a rare scheduling
    // hiccup of the machine may spoil one.
    EXPECT_LE(clicks, 2) << "clicks or jumps in the tone";
  }
}

TEST_F(PulseLoopback, SurvivesTheSoundServerGoingAwayAndStopsOnEndOfInput) {
  pulseDaemon pulse(dir_->path);
  ASSERT_NO_THROW(pulse.start(48000, "float32le", 2));
  audioProgram prog(pulse.env());
  ASSERT_TRUE(prog.waitForLines("streaming started", 1, 10s));

  pulse.kill();
  ASSERT_TRUE(prog.waitForLines("audio device lost", 3, 10s));
  const auto packetsWhileDown = prog.packetCount();
  ASSERT_NO_THROW(pulse.start(48000, "float32le", 2));
  ASSERT_TRUE(prog.waitForLines("streaming started", 2, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(prog.packetCount(), packetsWhileDown + 15) << "streaming did not resume";

  prog.closeStdin();
  const auto st = prog.wait(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

  const std::regex lost(
      R"(norvale-audio: audio device lost \((.+)\); re-activating default render device in (\d+)ms \(attempt (\d+)\))");
  std::vector<int> delays, attempts;
  for (const auto& l : prog.lines()) {
    std::smatch m;
    if (std::regex_match(l, m, lost)) {
      delays.push_back(std::stoi(m[2]));
      attempts.push_back(std::stoi(m[3]));
      std::cout << l << "\n";
    }
  }
  ASSERT_GE(delays.size(), 3u);
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(attempts[i], int(i + 1));
    EXPECT_EQ(delays[i], 300 * int(i + 1));
  }
  EXPECT_EQ(prog.lines().back(), "norvale-audio: stopped");
  EXPECT_FALSE(prog.framingBroken());
}

}  // namespace
}  // namespace norvale::audio::testing
