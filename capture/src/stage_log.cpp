#include "stage_log.h"

#include <cinttypes>
#include <cstdlib>
#include <string>

namespace norvale::capture {

namespace {

std::int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<StageLog> StageLog::fromEnvironment() {
  const char* prefix = std::getenv("NORVALE_STAGE_LOG");
  if (!prefix || !*prefix) return nullptr;
  std::FILE* f = std::fopen((std::string(prefix) + ".capture.tsv").c_str(), "a");
  if (!f) return nullptr;
  return std::make_unique<StageLog>(f);
}

StageLog::~StageLog() { std::fclose(f_); }

void StageLog::Marks::mark(Stage s) { at[s] = wallMicros(); }

void StageLog::Marks::markAt(Stage s, std::chrono::steady_clock::time_point t) {
  auto ago = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
  at[s] = wallMicros() - ago;
}

void StageLog::write(const Marks& unit) {
  std::fprintf(f_, "%" PRIu64, units_++);
  for (auto t : unit.at) std::fprintf(f_, "\t%" PRId64, t);
  std::fputc('\n', f_);
  std::fflush(f_);
}

}  // namespace norvale::capture
