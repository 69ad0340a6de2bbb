// Command lines of the capture child: the host's own capture program or ffmpeg.
#pragma once
#include <string>
#include <vector>

#include "app/options.h"

namespace norvale {

struct captureFlags {
  int fps = 0;
  int maxWidth = -1;
  std::string bitrate;
  int display = -1;
};
captureFlags parseCaptureFlags(const std::string& commandLine);

// Settings of one launch.
struct captureSettings {
  int fps = 30;
  int maxWidth = 1920;
  std::string bitrate = "16M";
  int display = 0;
  // The rate the child starts at when it is not bitrate (the ceiling): under host-side
  // congestion control, the rate the encoder was last given. "": bitrate.
  std::string startBitrate;
};

// The settings the first capture child of a backend or worker starts with: the options'
// frame rate, maximum width and bitrate on display 0; with the exec backend, the capture
// command's own --fps (above 0), --max-width (0 or more), --bitrate (non-empty) and
// --display (0 or more) replace them.
captureSettings startingCaptureSettings(const options& o);

// Sets flag to value: replaces the word after the first exact match, or appends both.
void setFlag(std::vector<std::string>& words, const std::string& flag, const std::string& value);
std::vector<std::string> setPeakMax(std::vector<std::string> words, const std::string& paceMax);
// The exec backend's words (program first); "" err on success.
std::vector<std::string> buildExecArgs(const options& o, const captureSettings& s, bool captureAudio, std::string& err);
// ffmpeg's words (program first).
std::vector<std::string> buildFfmpegArgs(const options& o, const captureSettings& s);
std::string captureExitError(const std::string& splitErr, const std::string& waitErr);

}  // namespace norvale
