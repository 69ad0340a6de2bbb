#include "transport/pacer.h"

#include <algorithm>
#include <chrono>

namespace norvale {

rtpPacer::rtpPacer(std::function<void(std::span<const rtpPacket>)> write, double paceFactor, int64_t maxBps,
                   int64_t bitrate)
    : write_(std::move(write)),
      factor_(std::max(paceFactor, 1.1)),
      maxBps_(maxBps),
      bitrate_(bitrate > 0 ? bitrate : 0) {
  clock_.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  clock_.wait = [this](int64_t ns) { return done_.waitFor(std::chrono::nanoseconds(ns)); };
}

rtpPacer::~rtpPacer() {
  stop();
  join();
}

void rtpPacer::start() {
  last_ = clock_.now();
  tokens_ = bucketBytes;
  task_ = std::jthread([this] { run(); });
  taskID_ = task_.get_id();
}

void rtpPacer::stop() {
  done_.raise();
  in_.close();
}

void rtpPacer::join() {
  if (std::this_thread::get_id() == taskID_) return;
  std::lock_guard<std::mutex> lk(joinMu_);
  if (task_.joinable()) task_.join();
}

bool rtpPacer::push(std::vector<rtpPacket> batch) {
  int64_t from = clock_.now();
  bool waited = false;
  auto r = in_.push(std::move(batch), in_.forever, &waited);
  if (waited) heldNs_.fetch_add(clock_.now() - from);
  return r == decltype(in_)::pushResult::queued;
}

double rtpPacer::rate() const {
  double r = factor_ * static_cast<double>(bitrate_.load()) / 8.0;
  if (maxBps_ > 0) r = std::min(r, static_cast<double>(maxBps_) / 8.0);
  r = std::max(r, floorBytesPerSec);
  if (int64_t lim = limit_.load(); lim > 0) r = std::min(r, static_cast<double>(lim) * limitHeadroom / 8.0);
  return r;
}

bool rtpPacer::sendBatch(const std::vector<rtpPacket>& batch) {
  if (!started_) {
    started_ = true;
    if (last_ == 0) last_ = clock_.now();
  }
  // Packets that find enough tokens leave together, as one hand-over to the track;
  // the run is written before every wait and at the end of the batch.
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    if (end > runStart) write_(std::span<const rtpPacket>(batch.data() + runStart, end - runStart));
    runStart = end;
  };
  for (size_t i = 0; i < batch.size(); ++i) {
    double size = static_cast<double>(batch[i].size());
    double r = rate();
    int64_t now = clock_.now();
    tokens_ = std::min(tokens_ + static_cast<double>(now - last_) / 1e9 * r, bucketBytes);
    double cost = size + overheadBytes + static_cast<double>(aside_.exchange(0));
    if (tokens_ < cost) {
      flush(i);
      auto waitNs = static_cast<int64_t>((cost - tokens_) / r * 1e9);
      if (clock_.wait(waitNs)) return false;
      int64_t t = clock_.now();
      tokens_ = std::min(tokens_ + static_cast<double>(t - now) / 1e9 * r, bucketBytes);
      last_ = t;
    } else {
      last_ = now;
    }
    tokens_ -= cost;
  }
  flush(batch.size());
  return true;
}

void rtpPacer::run() {
  started_ = true;
  while (auto batch = in_.pop())
    if (!sendBatch(*batch)) return;
}

}  // namespace norvale
