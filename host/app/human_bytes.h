// Byte counts as short text for log lines: "1023B", "1KB", "1024KB", "1.0MB".
#pragma once
#include <cstdint>
#include <string>

#include "app/log.h"

namespace norvale {

inline std::string humanBytes(int64_t n) {
  if (n > 1048575) return sfmt("%.1fMB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return sfmt("%lldB", static_cast<long long>(n));
  return sfmt("%.0fKB", static_cast<double>(n) / 1024.0);
}

}  // namespace norvale
