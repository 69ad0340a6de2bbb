#include "transport/track.h"

namespace norvale {

void rtpTrack::bind(uint64_t id, std::shared_ptr<rtpSink> sink, uint8_t payloadType) {
  std::lock_guard<std::mutex> lk(mu_);
  auto next = std::make_shared<list>(*sinks_.load());
  std::erase_if(*next, [&](const binding& b) { return b.id == id; });
  next->push_back({id, std::move(sink), payloadType});
  sinks_.store(std::move(next));
}

void rtpTrack::unbind(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto next = std::make_shared<list>(*sinks_.load());
  std::erase_if(*next, [&](const binding& b) { return b.id == id; });
  sinks_.store(std::move(next));
}

size_t rtpTrack::boundCount() const { return sinks_.load()->size(); }

void rtpTrack::writeRTP(const uint8_t* pkt, size_t n) {
  if (n < 12) return;
  auto snap = sinks_.load();
  for (auto& b : *snap) b.sink->pushRTP(pkt, n, b.pt);
}

void rtpTrack::writeRTPs(std::span<const rtpPacket> pkts) {
  if (pkts.empty()) return;
  auto snap = sinks_.load();
  if (snap->empty()) return;
  auto shared = std::make_shared<const std::vector<rtpPacket>>(pkts.begin(), pkts.end());
  for (auto& b : *snap) b.sink->pushShared(shared, b.pt);
}

}  // namespace norvale
