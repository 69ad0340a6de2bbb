#include "broker/ipc.h"

#include <algorithm>
#include <cstring>

#include "app/log.h"

namespace norvale {

frameWriter::frameWriter(int fd) : frameWriter([fd](const uint8_t* p, size_t n) { return writeAllFd(fd, p, n); }) {}

frameWriter::frameWriter(std::function<std::string(const uint8_t*, size_t)> writeAll)
    : writeAll_(std::move(writeAll)), buf_(frameBufferSize) {}

std::string frameWriter::writeFrame(frameType t, std::string_view payload) {
  return writeFrame(t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

std::string frameWriter::writeFrame(frameType t, std::span<const uint8_t> payload) {
  if (payload.size() > maxFramePayload)
    return sfmt("ipc: frame type %d payload %zu exceeds max %u", static_cast<int>(t), payload.size(), maxFramePayload);
  std::lock_guard<std::mutex> lk(mu_);
  auto len = static_cast<uint32_t>(payload.size());
  hdr_[0] = static_cast<uint8_t>(t);
  for (int i = 0; i < 4; i++) hdr_[1 + i] = static_cast<uint8_t>(len >> (8 * i));
  std::string err = put(hdr_, frameHeaderSize);
  if (err.empty() && len > 0) err = put(payload.data(), payload.size());
  if (err.empty()) err = flush();
  return err;
}

// Buffers p; a part that fills the buffer is written out, and a large part that finds the
// buffer empty goes out directly.
std::string frameWriter::put(const uint8_t* p, size_t n) {
  if (!failed_.empty()) return failed_;
  while (n > buf_.size() - buffered_) {
    size_t k;
    if (buffered_ == 0) {
      k = n;
      failed_ = writeAll_(p, n);
    } else {
      k = buf_.size() - buffered_;
      memcpy(buf_.data() + buffered_, p, k);
      buffered_ += k;
      failed_ = flush();
    }
    if (!failed_.empty()) return failed_;
    p += k;
    n -= k;
  }
  memcpy(buf_.data() + buffered_, p, n);
  buffered_ += n;
  return "";
}

std::string frameWriter::flush() {
  if (!failed_.empty()) return failed_;
  if (buffered_ == 0) return "";
  failed_ = writeAll_(buf_.data(), buffered_);
  buffered_ = 0;
  return failed_;
}

frameReader::frameReader(int fd)
    : frameReader([fd](uint8_t* b, size_t n, std::string& err) { return readFd(fd, b, n, err); }) {}

frameReader::frameReader(std::function<long(uint8_t*, size_t, std::string&)> read)
    : r_(std::move(read), frameBufferSize),
      read_([this](uint8_t* b, size_t n, std::string& err) { return r_.read(b, n, err); }) {}

frameReader::result frameReader::readFrame(frameType& t, std::vector<uint8_t>& payload, std::string& err) {
  payload.clear();
  err.clear();
  if (!readFull(read_, hdr_, frameHeaderSize, err)) return err.empty() ? result::end : result::error;
  t = static_cast<frameType>(hdr_[0]);
  uint32_t len = 0;
  for (int i = 0; i < 4; i++) len |= static_cast<uint32_t>(hdr_[1 + i]) << (8 * i);
  if (len > maxFramePayload) {
    err = sfmt("ipc: frame type %d length %u exceeds max %u (stream desync?)", static_cast<int>(hdr_[0]), len,
               maxFramePayload);
    return result::error;
  }
  // The payload grows as its bytes arrive (64 KiB, then doubling), so a header that
  // announces 16 MiB and then ends costs no 16 MiB buffer.
  size_t got = 0;
  while (got < len) {
    size_t step = std::min<size_t>(len - got, std::max<size_t>(got, 64 * 1024));
    payload.resize(got + step);
    if (!readFull(read_, payload.data() + got, step, err)) {
      if (err.empty()) err = "unexpected EOF";
      payload.clear();
      return result::error;
    }
    got += step;
  }
  return result::frame;
}

}  // namespace norvale
