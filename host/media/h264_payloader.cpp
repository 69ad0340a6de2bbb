#include "media/h264_payloader.h"

#include <algorithm>

#include "media/annexb.h"

namespace norvale {

std::vector<std::vector<uint8_t>> h264Payloader::payload(std::span<const uint8_t> au) {
  std::vector<std::vector<uint8_t>> out;
  for (auto nal : splitNALs(au)) {
    if (nal.empty()) continue;
    uint8_t type = nal[0] & 0x1F;
    if (type == 9 || type == 12) continue;
    if (type == 7) {
      sps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (type == 8) {
      pps_.assign(nal.begin(), nal.end());
      continue;
    }
    if (!sps_.empty() && !pps_.empty()) {
      std::vector<uint8_t> stap;
      stap.reserve(5 + sps_.size() + pps_.size());
      stap.push_back(0x78);  // STAP-A, NRI 3
      for (auto* ps : {&sps_, &pps_}) {
        stap.push_back(static_cast<uint8_t>(ps->size() >> 8));
        stap.push_back(static_cast<uint8_t>(ps->size()));
        stap.insert(stap.end(), ps->begin(), ps->end());
      }
      if (stap.size() <= mtu_) out.push_back(std::move(stap));
      sps_.clear();
      pps_.clear();
    }
    if (nal.size() <= mtu_) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // FU-A: indicator (F, NRI, type 28), header (start, end, original type).
    const size_t maxFrag = mtu_ - 2;
    uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
    size_t pos = 1, left = nal.size() - 1;
    while (left > 0) {
      size_t len = std::min(left, maxFrag);
      std::vector<uint8_t> fu;
      fu.reserve(len + 2);
      fu.push_back(indicator);
      uint8_t hdr = type;
      if (pos == 1) hdr |= 0x80;
      if (len == left) hdr |= 0x40;
      fu.push_back(hdr);
      fu.insert(fu.end(), nal.begin() + static_cast<long>(pos), nal.begin() + static_cast<long>(pos + len));
      out.push_back(std::move(fu));
      pos += len;
      left -= len;
    }
  }
  return out;
}

}  // namespace norvale
