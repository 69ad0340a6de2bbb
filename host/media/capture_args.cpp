#include "media/capture_args.h"

#include <cstdlib>

#include "app/textutil.h"

namespace norvale {
namespace {
bool atoiStrict(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}
}  // namespace

captureFlags parseCaptureFlags(const std::string& commandLine) {
  captureFlags f;
  auto w = splitArgs(commandLine);
  for (size_t i = 0; i + 1 < w.size(); i++) {
    const std::string& v = w[i + 1];
    int n;
    if (w[i] == "--fps")
      f.fps = atoiStrict(v, n) ? n : 0;
    else if (w[i] == "--max-width")
      f.maxWidth = atoiStrict(v, n) ? n : -1;
    else if (w[i] == "--bitrate")
      f.bitrate = v;
    else if (w[i] == "--display")
      f.display = atoiStrict(v, n) ? n : -1;
  }
  return f;
}

captureSettings startingCaptureSettings(const options& o) {
  captureSettings s;
  s.fps = o.fps;
  s.maxWidth = o.maxWidth;
  s.bitrate = o.bitrate;
  s.display = 0;
  if (o.capture != "exec") return s;
  auto f = parseCaptureFlags(o.captureCmd);
  if (f.fps > 0) s.fps = f.fps;
  if (f.maxWidth >= 0) s.maxWidth = f.maxWidth;
  if (!f.bitrate.empty()) s.bitrate = f.bitrate;
  if (f.display >= 0) s.display = f.display;
  return s;
}

void setFlag(std::vector<std::string>& words, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == flag && i + 1 < words.size()) {
      words[i + 1] = value;
      return;
    }
  }
  words.push_back(flag);
  words.push_back(value);
}

std::vector<std::string> setPeakMax(std::vector<std::string> words, const std::string& paceMax) {
  for (auto& w : words)
    if (w == "--peak-max") return words;
  int64_t bps = parseBitrateBps(paceMax);
  if (bps > 0) {
    words.push_back("--peak-max");
    words.push_back(std::to_string(bps * 9 / 10));
  }
  return words;
}

std::vector<std::string> buildExecArgs(const options& o, const captureSettings& s, bool captureAudio,
                                       std::string& err) {
  auto words = splitArgs(o.captureCmd);
  if (words.empty()) {
    err = "--capture exec requires --capture-cmd";
    return {};
  }
  setFlag(words, "--fps", std::to_string(std::max(s.fps, 1)));
  setFlag(words, "--max-width", std::to_string(s.maxWidth));
  setFlag(words, "--display", std::to_string(std::max(s.display, 0)));
  if (!s.startBitrate.empty())
    setFlag(words, "--bitrate", s.startBitrate);
  else if (!s.bitrate.empty())
    setFlag(words, "--bitrate", s.bitrate);
  words = setPeakMax(std::move(words), o.paceMax);
  if (!o.ltr) setFlag(words, "--ltr", "false");
  // The encoder holds the rate it is given, dropping a picture when it must: for a device
  // the host drives (which may join at any time), what it makes above the path would wait
  // in the host.
  setFlag(words, "--frame-skip", "true");
  if (captureAudio) {
    words.push_back("--audio-fd");
    words.push_back("3");
  }
  return words;
}

std::vector<std::string> buildFfmpegArgs(const options& o, const captureSettings& s) {
  int fps = std::max(s.fps, 1);
  std::vector<std::string> w = {o.ffmpegPath, "-hide_banner", "-loglevel", "warning", "-nostdin"};
  if (!trimSpace(o.ffmpegInput).empty()) {
    for (auto& x : splitArgs(o.ffmpegInput)) w.push_back(x);
  } else {
#if defined(_WIN32)
    for (std::string x :
         {"-f", "gdigrab", "-framerate", std::to_string(fps).c_str(), "-draw_mouse", "0", "-i", "desktop"})
      w.push_back(x);
#else
    const char* disp = getenv("DISPLAY");
    for (std::string x :
         {std::string("-f"), std::string("x11grab"), std::string("-framerate"), std::to_string(fps),
          std::string("-draw_mouse"), std::string("0"), std::string("-i"), std::string(disp ? disp : ":0")})
      w.push_back(x);
#endif
  }
  if (s.maxWidth > 0) {
    w.push_back("-vf");
    w.push_back("scale='min(" + std::to_string(s.maxWidth) + ",iw)':-2");
  }
  std::string g = std::to_string(2 * fps);
  for (const std::string& x : {std::string("-c:v"),
                               std::string("libx264"),
                               std::string("-preset"),
                               std::string("ultrafast"),
                               std::string("-tune"),
                               std::string("zerolatency"),
                               std::string("-profile:v"),
                               std::string("main"),
                               std::string("-pix_fmt"),
                               std::string("yuv420p"),
                               std::string("-g"),
                               g,
                               std::string("-keyint_min"),
                               g,
                               std::string("-sc_threshold"),
                               std::string("0"),
                               std::string("-b:v"),
                               s.bitrate,
                               std::string("-maxrate"),
                               s.bitrate,
                               std::string("-bufsize"),
                               s.bitrate,
                               std::string("-x264-params"),
                               std::string("aud=1:repeat-headers=1"),
                               std::string("-f"),
                               std::string("h264"),
                               std::string("-")})
    w.push_back(x);
  return w;
}

std::string captureExitError(const std::string& splitErr, const std::string& waitErr) {
  if (!splitErr.empty()) return splitErr;
  if (!waitErr.empty()) return "capture process exited (" + waitErr + ")";
  return "capture process exited (status 0)";
}

}  // namespace norvale
