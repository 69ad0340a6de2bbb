// Benchmark-only timing of each access unit through the host, in wall-clock microseconds
// (the clock a viewer's page reads too): when the unit was read from the capture child,
// and when its first and last packets were handed to the video track. Turned on by the
// environment variable NORVALE_STAGE_LOG, a path prefix: lines go to <prefix>.host.tsv.
// Off, videoStageLog::get() is null and nothing is recorded.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

#include "transport/rtp.h"

namespace norvale {

class videoStageLog {
 public:
  // The process's log, or null when the variable is unset or the file cannot be opened.
  static videoStageLog* get();

  // A unit was read; its packets carry rtpTimestamp.
  void unitRead(uint32_t rtpTimestamp);
  // Consecutive packets are about to be handed to the track: a unit's first packet
  // starts its record, its last (the marker) writes the line "unit ts read first last".
  void handing(std::span<const rtpPacket> pkts);

 private:
  explicit videoStageLog(std::FILE* f) : f_(f) {}

  std::FILE* f_;
  std::mutex mu_;
  struct unit {
    uint64_t n = 0;
    uint32_t ts = 0;
    int64_t read = 0, first = 0;
  };
  uint64_t units_ = 0;
  unit reading_[8]{};  // the latest units read, by number modulo 8
  bool open_ = false;  // a unit's first packet was handed, its last not yet
  unit sending_;
};

}  // namespace norvale
