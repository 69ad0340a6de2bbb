#include "transport/liveness.h"

namespace norvale {

std::string connectionLiveness::report(const std::string& s) {
  if (s == last_) return "";
  last_ = s;
  if (s == "failed" || s == "closed") terminal_ = true;
  if (s == "connected") everConnected_ = true;
  return s;
}

std::string connectionLiveness::stackState(const std::string& s) {
  if (terminal_) return "";
  if (s == "failed" || s == "closed") return report(s);
  if (everConnected_) return "";
  if (s == "disconnected") return "";
  return report(s);
}

std::string connectionLiveness::tick(clock::time_point now, clock::time_point lastTraffic) {
  if (terminal_ || !everConnected_) return "";
  auto idle = now - lastTraffic;
  if (idle >= failAfter_) return report("failed");
  if (idle >= disconnectAfter_) return report("disconnected");
  return report("connected");
}

}  // namespace norvale
