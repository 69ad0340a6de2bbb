#include <algorithm>
#include <charconv>
#include <climits>
#include <sstream>
#include <type_traits>

#include "broker/worker.h"

namespace norvale {

namespace {

// A decimal integer as the worker accepts it: an optional sign (signed only) and digits.
template <typename T>
bool parseDecimal(const std::string& s, T& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (std::is_signed_v<T> && b != e && *b == '+') b++;
  if (b == e) return false;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

workerCtrl parseWorkerCtrl(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  workerCtrl c;
  if (!(in >> cmd)) return c;
  bool hasArg = static_cast<bool>(in >> arg);
  if (cmd == "idr")
    c.k = workerCtrl::idr;
  else if (cmd == "ltr-refresh")
    c.k = workerCtrl::ltrRefresh;
  else if (cmd == "ltr-ack") {
    uint32_t id;
    if (hasArg && std::isdigit(static_cast<unsigned char>(arg[0])) && parseDecimal(arg, id)) {
      c.k = workerCtrl::ltrAck;
      c.argument = arg;
    }
  } else if (cmd == "bitrate") {
    int64_t v;
    if (hasArg && parseDecimal(arg, v)) {
      c.k = workerCtrl::bitrate;
      c.argument = arg;
      c.value = v;
    }
  } else if (cmd == "fps") {
    int64_t v;
    if (hasArg && parseDecimal(arg, v)) {
      c.k = workerCtrl::fps;
      c.value = std::clamp<int64_t>(v, 1, 120);
    }
  } else if (cmd == "maxwidth" || cmd == "display") {
    int64_t v;
    if (hasArg && parseDecimal(arg, v) && v >= 0 && v <= INT32_MAX) {
      c.k = cmd == "maxwidth" ? workerCtrl::maxWidth : workerCtrl::display;
      c.value = v;
    }
  } else {
    c.k = workerCtrl::unknown;
  }
  return c;
}

}  // namespace norvale
