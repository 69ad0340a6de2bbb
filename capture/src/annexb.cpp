#include "annexb.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace norvale::capture {

namespace {

// Finds the next start code at or after pos; returns its offset and length (3 or 4).
// Looks for the 01 byte with memchr (rare in coded data) and checks the zeros before it.
bool findStartCode(std::span<const std::uint8_t> d, std::size_t pos, std::size_t& at, std::size_t& len) {
  const std::uint8_t* base = d.data();
  for (std::size_t i = pos + 2; i < d.size();) {
    const void* hit = std::memchr(base + i, 1, d.size() - i);
    if (!hit) return false;
    std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[k - 1] == 0 && base[k - 2] == 0) {
      if (k - 2 > pos && base[k - 3] == 0) {
        at = k - 3;
        len = 4;
      } else {
        at = k - 2;
        len = 3;
      }
      return true;
    }
    i = k + 1;
  }
  return false;
}

const std::uint8_t kStartCode[4] = {0, 0, 0, 1};
const std::uint8_t kDelimiter[6] = {0, 0, 0, 1, 0x09, 0xF0};

}  // namespace

void forEachNal(std::span<const std::uint8_t> au, const std::function<void(const NalUnit&)>& fn) {
  std::size_t at, len;
  if (!findStartCode(au, 0, at, len)) return;
  for (;;) {
    NalUnit nal{at, at + len, au.size()};
    std::size_t nextAt, nextLen;
    bool more = findStartCode(au, nal.payload, nextAt, nextLen);
    if (more) nal.end = nextAt;
    if (nal.payload < nal.end) fn(nal);
    if (!more) return;
    at = nextAt;
    len = nextLen;
  }
}

bool containsIdr(std::span<const std::uint8_t> au) {
  bool idr = false;
  forEachNal(au, [&](const NalUnit& n) {
    if ((au[n.payload] & 0x1F) == 5) idr = true;
  });
  return idr;
}

void appendLtrSei(std::vector<std::uint8_t>& out, std::string_view text) {
  static const char kUuid[] = "NorvaleLTRmeta01";
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.push_back(0x06);
  out.push_back(0x05);
  out.push_back(static_cast<std::uint8_t>(16 + text.size()));
  out.insert(out.end(), kUuid, kUuid + 16);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0x80);
}

AnnexBWriter::AnnexBWriter(ByteSink sink) : sink_(std::move(sink)) {}

void AnnexBWriter::write(std::span<const std::uint8_t> au, std::string_view metadata) {
  bool idr = false, hasSps = false;
  forEachNal(au, [&](const NalUnit& n) {
    int type = au[n.payload] & 0x1F;
    if (type == 5) idr = true;
    if (type == 7 || type == 8) {
      auto& cache = type == 7 ? sps_ : pps_;
      cache.assign(au.begin() + static_cast<std::ptrdiff_t>(n.payload),
                   au.begin() + static_cast<std::ptrdiff_t>(n.end));
      // A 3-byte start code that follows leaves its leading zero byte behind as
      // trailing_zero_8bits; it is not part of the parameter set.
      while (cache.size() > 1 && cache.back() == 0) cache.pop_back();
      if (type == 7) hasSps = true;
    }
  });

  // The leading access unit delimiter, if any, is dropped.
  std::span<const std::uint8_t> body = au;
  {
    std::size_t at, len;
    if (findStartCode(au, 0, at, len) && at == 0 && au.size() > len && (au[len] & 0x1F) == 9) {
      std::size_t nextAt, nextLen;
      if (findStartCode(au, len, nextAt, nextLen))
        body = au.subspan(nextAt);
      else
        body = {};
    }
  }

  buffer_.clear();
  if (!metadata.empty()) appendLtrSei(buffer_, metadata);
  if (idr && !hasSps && !sps_.empty() && !pps_.empty()) {
    buffer_.insert(buffer_.end(), kStartCode, kStartCode + 4);
    buffer_.insert(buffer_.end(), sps_.begin(), sps_.end());
    buffer_.insert(buffer_.end(), kStartCode, kStartCode + 4);
    buffer_.insert(buffer_.end(), pps_.begin(), pps_.end());
  }
  buffer_.insert(buffer_.end(), body.begin(), body.end());
  buffer_.insert(buffer_.end(), kDelimiter, kDelimiter + 6);
  if (!sink_(buffer_)) {
    throw std::runtime_error(std::string("stdout write failed: ") + std::strerror(errno));
  }
}

}  // namespace norvale::capture
