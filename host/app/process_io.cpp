// Reading a child's pipe: whole frames, and small reads served from one larger read.
#include <cstring>

#include "app/process.h"

namespace norvale {

bool readFull(const std::function<long(uint8_t*, size_t, std::string&)>& read, uint8_t* buf, size_t n,
              std::string& err) {
  size_t got = 0;
  while (got < n) {
    long r = read(buf + got, n - got, err);
    if (r < 0) return false;
    if (r == 0) {
      err = got == 0 ? "" : "unexpected EOF";
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

long bufferedReader::read(uint8_t* out, size_t n, std::string& err) {
  if (pos_ == len_) {
    if (n >= buf_.size()) return read_(out, n, err);
    long r = read_(buf_.data(), buf_.size(), err);
    if (r <= 0) return r;
    pos_ = 0;
    len_ = static_cast<size_t>(r);
  }
  size_t k = std::min(n, len_ - pos_);
  memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return static_cast<long>(k);
}

}  // namespace norvale
