#include "media/stage_log.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <string>

namespace norvale {

namespace {

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

videoStageLog* videoStageLog::get() {
  static videoStageLog* log = []() -> videoStageLog* {
    const char* prefix = std::getenv("NORVALE_STAGE_LOG");
    if (!prefix || !*prefix) return nullptr;
    std::FILE* f = std::fopen((std::string(prefix) + ".host.tsv").c_str(), "a");
    return f ? new videoStageLog(f) : nullptr;  // lives as long as the process
  }();
  return log;
}

void videoStageLog::unitRead(uint32_t rtpTimestamp) {
  int64_t now = wallMicros();
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = units_++;
  reading_[n % 8] = {n, rtpTimestamp, now, 0};
}

void videoStageLog::handing(std::span<const rtpPacket> pkts) {
  if (pkts.empty()) return;
  int64_t now = wallMicros();
  bool last = pkts.back().size() > 1 && (pkts.back()[1] & 0x80);
  unit done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) {
      uint32_t ts = rtpTimestampOf(pkts.front());
      sending_ = {};
      for (auto& u : reading_)
        if (u.read && u.ts == ts) sending_ = u;
      sending_.ts = ts;
      sending_.first = now;
      open_ = true;
    }
    if (!last) return;
    open_ = false;
    done = sending_;
  }
  std::fprintf(f_, "%" PRIu64 "\t%" PRIu32 "\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n", done.n, done.ts, done.read,
               done.first, now);
  std::fflush(f_);
}

}  // namespace norvale
