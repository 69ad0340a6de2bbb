// Benchmark-only timing of each access unit through the encoding loop: when its tick was
// due, when the screen was grabbed, converted and encoded, and when the unit was written,
// in wall-clock microseconds (the clock a viewer's page reads too). Turned on by the
// environment variable NORVALE_STAGE_LOG, a path prefix: lines go to <prefix>.capture.tsv.
// Off, nothing is recorded.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace norvale::capture {

class StageLog {
 public:
  enum Stage { kDue, kGrabbed, kConverted, kEncoded, kWritten, kStages };

  // Null when the variable is unset or the file cannot be opened.
  static std::unique_ptr<StageLog> fromEnvironment();
  explicit StageLog(std::FILE* f) : f_(f) {}
  ~StageLog();

  // The instants of one unit's stages; a unit's marks travel with its picture.
  struct Marks {
    std::array<std::int64_t, kStages> at{};
    void mark(Stage s);
    // An earlier instant of the steady clock.
    void markAt(Stage s, std::chrono::steady_clock::time_point t);
  };

  // One line for a unit just written: its number, then every stage.
  void write(const Marks& unit);

 private:
  std::FILE* f_;
  std::uint64_t units_ = 0;
};

}  // namespace norvale::capture
