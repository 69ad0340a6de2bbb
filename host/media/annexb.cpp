#include "media/annexb.h"

#include <cstring>

namespace norvale {
namespace {

// Length of the start code at i (3 or 4), or 0.
inline size_t startCodeAt(const uint8_t* p, size_t n, size_t i) {
  if (i + 3 <= n && p[i] == 0 && p[i + 1] == 0) {
    if (p[i + 2] == 1) return 3;
    if (i + 4 <= n && p[i + 2] == 0 && p[i + 3] == 1) return 4;
  }
  return 0;
}

// First start code at or after `from`; returns its position or n.
inline size_t findStartCode(const uint8_t* p, size_t n, size_t from, size_t& len) {
  size_t i = from;
  while (i + 3 <= n) {
    // Skip quickly to the next zero byte.
    const void* z = memchr(p + i, 0, n - i);
    if (!z) break;
    i = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
    if ((len = startCodeAt(p, n, i))) return i;
    i++;
  }
  len = 0;
  return n;
}

}  // namespace

namespace {
// nextAnnexBNAL, where the caller knows that no start code ends before `hint` other than
// the first one (it scanned that far already).
nalSplit nextNALFrom(std::span<const uint8_t> buf, size_t hint) {
  const uint8_t* p = buf.data();
  size_t n = buf.size();
  nalSplit out;
  size_t scLen;
  size_t i = findStartCode(p, n, 0, scLen);
  if (i == n) {
    out.restAt = n >= 4 ? n - 3 : 0;
    return out;
  }
  size_t j2Len;
  size_t j = findStartCode(p, n, std::max(i + scLen, hint), j2Len);
  if (j == n) {
    out.restAt = i;
    return out;
  }
  out.nal = buf.subspan(i + scLen, j - (i + scLen));
  out.restAt = j;
  out.ok = true;
  return out;
}
}  // namespace

nalSplit nextAnnexBNAL(std::span<const uint8_t> buf) { return nextNALFrom(buf, 0); }

bool annexBHasIDR(std::span<const uint8_t> b) {
  const uint8_t* p = b.data();
  size_t n = b.size(), len, i = 0;
  while ((i = findStartCode(p, n, i, len)) < n) {
    size_t h = i + len;
    if (h < n && (p[h] & 0x1F) == 5) return true;
    i = h;
  }
  return false;
}

std::vector<std::span<const uint8_t>> splitNALs(std::span<const uint8_t> au) {
  std::vector<std::span<const uint8_t>> out;
  const uint8_t* p = au.data();
  size_t n = au.size(), len;
  size_t i = findStartCode(p, n, 0, len);
  while (i < n) {
    size_t s = i + len, nextLen;
    size_t j = findStartCode(p, n, s, nextLen);
    if (j > s) out.push_back(au.subspan(s, j - s));
    i = j;
    len = nextLen;
  }
  return out;
}

std::string streamAnnexBAccessUnits(const readFn& read, const std::function<std::string(const bytes&)>& onAU) {
  static constexpr size_t chunk = 64 * 1024;
  static const uint8_t sc4[4] = {0, 0, 0, 1};
  bytes pending;
  size_t start = 0;  // pending bytes before `start` are consumed
  size_t hint = 0;   // offset (from start) before which no closing start code can be
  bytes au;
  pending.reserve(2 * chunk);
  auto deliver = [&]() -> std::string {
    if (au.empty()) return "";
    std::string e = onAU(au);
    au.clear();
    return e;
  };
  for (;;) {
    std::string rerr;
    if (start > 0 && start * 2 >= pending.size()) {
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
      start = 0;
    }
    // Read straight into the pending buffer.
    size_t had = pending.size();
    pending.resize(had + chunk);
    long got = read(pending.data() + had, chunk, rerr);
    pending.resize(had + static_cast<size_t>(std::max(got, 0L)));
    if (got <= 0) {
      deliver();  // an error of this last delivery is ignored
      return got < 0 ? rerr : "";
    }
    for (;;) {
      const uint8_t* p = pending.data() + start;
      size_t n = pending.size() - start;
      // A delimiter at the front ends the access unit being assembled.
      size_t adLen = 0;
      if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] & 0x1F) == 9)
        adLen = 4;
      else if (n >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && (p[4] & 0x1F) == 9)
        adLen = 5;
      if (adLen) {
        if (auto e = deliver(); !e.empty()) return e;
        start += adLen;
        hint = 0;
        continue;
      }
      nalSplit s = nextNALFrom(std::span<const uint8_t>(p, n), hint);
      if (!s.ok) {
        start += s.restAt;
        // The unfinished unit was scanned to the end but for a start code split across reads.
        hint = n - s.restAt >= 4 ? n - s.restAt - 4 : 0;
        break;
      }
      hint = 0;
      if (!s.nal.empty()) {
        if ((s.nal[0] & 0x1F) == 9) {
          if (auto e = deliver(); !e.empty()) return e;
        } else {
          au.insert(au.end(), sc4, sc4 + 4);
          au.insert(au.end(), s.nal.begin(), s.nal.end());
        }
      }
      start += s.restAt;
    }
  }
}

}  // namespace norvale
