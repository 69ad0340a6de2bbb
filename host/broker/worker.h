// The worker: the desktop half of the host (capture, audio, input, clipboard, pointer and
// displays) for a broker that talks to it in IPC frames over its standard input and output.
#pragma once
#include <string>
#include <vector>

namespace norvale {

// "deskhost worker …": args are the words after the mode word. Returns when the worker
// has shut down (the process then exits with the returned status).
int runWorker(const std::string& prog, const std::vector<std::string>& args);

// The worker's control commands, parsed: the line split at white space, the first word
// the command, its argument checked as the command requires.
struct workerCtrl {
  enum kind { none, idr, ltrRefresh, ltrAck, bitrate, fps, maxWidth, display, unknown } k = none;
  int64_t value = 0;     // fps (already clamped to 1…120), maxwidth, display
  std::string argument;  // ltr-ack and bitrate: the argument as received
};
workerCtrl parseWorkerCtrl(const std::string& line);

}  // namespace norvale
