#include "transport/pacer.h"

#include <algorithm>
#include <chrono>

namespace norvale {

rtpPacer::rtpPacer(std::function<void(std::span<const rtpPacket>)> write, double paceFactor, int64_t maxBps, int64_t bitrate)
    : write_(std::move(write)), factor_(std::max(paceFactor, 1.1)), maxBps_(maxBps), bitrate_(bitrate > 0 ? bitrate : 0) {
  clock_.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  clock_.wait = [this](int64_t ns) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::nanoseconds(ns), [&] { return done_; });
  };
}

rtpPacer::~rtpPacer() {
  stop();
  if (task_.joinable()) {
    if (task_.get_id() == std::this_thread::get_id()) task_.detach();
    else task_.join();
  }
}

void rtpPacer::start() {
  last_ = clock_.now();
  tokens_ = bucketBytes;
  task_ = std::thread([this] { run(); });
}

void rtpPacer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return;
    done_ = true;
    in_.clear();
  }
  cv_.notify_all();
}

bool rtpPacer::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

bool rtpPacer::push(std::vector<rtpPacket> batch) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!done_ && in_.size() >= queueBatches) {
    int64_t from = clock_.now();
    cv_.wait(lk, [&] { return done_ || in_.size() < queueBatches; });
    heldNs_.fetch_add(clock_.now() - from);
  }
  if (done_) return false;
  in_.push_back(std::move(batch));
  cv_.notify_all();
  return true;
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
    double cost = size + overheadBytes;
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
  for (;;) {
    std::vector<rtpPacket> batch;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return done_ || !in_.empty(); });
      if (done_) return;
      batch = std::move(in_.front());
      in_.pop_front();
    }
    cv_.notify_all();
    if (!sendBatch(batch)) return;
  }
}

}  // namespace norvale
