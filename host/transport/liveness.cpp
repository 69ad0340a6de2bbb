#include "transport/liveness.h"

namespace norvale {

std::optional<pcState> connectionLiveness::report(pcState s) {
  if (s == last_) return std::nullopt;
  last_ = s;
  if (s == pcState::failed || s == pcState::closed) terminal_ = true;
  if (s == pcState::connected) everConnected_ = true;
  return s;
}

std::optional<pcState> connectionLiveness::stackState(pcState s) {
  if (terminal_) return std::nullopt;
  if (s == pcState::failed || s == pcState::closed) return report(s);
  if (everConnected_ || s == pcState::disconnected) return std::nullopt;
  return report(s);
}

std::optional<pcState> connectionLiveness::tick(clock::time_point now, clock::time_point lastTraffic) {
  if (terminal_ || !everConnected_) return std::nullopt;
  auto idle = now - lastTraffic;
  if (idle >= failAfter_) return report(pcState::failed);
  if (idle >= disconnectAfter_) return report(pcState::disconnected);
  return report(pcState::connected);
}

}  // namespace norvale
