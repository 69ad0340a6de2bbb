// Frames between the broker and its worker: a type byte, a little-endian 32-bit payload
// length, the payload. The same framing serves the worker's standard input, its standard
// output and the dedicated audio pipe.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/process.h"

namespace norvale {

enum frameType : uint8_t {
  frameVideo = 1,
  frameAudio = 2,
  frameCursor = 3,
  frameClipboard = 4,
  frameDisplays = 5,
  frameHostInfo = 6,
  frameEncoder = 7,
  frameReady = 8,
  frameCaptureBlind = 9,
  frameInput = 20,
  frameCtrl = 21,
  frameBye = 22,
};

// The largest payload of any frame, inclusive.
inline constexpr uint32_t maxFramePayload = 16777216;
inline constexpr size_t frameHeaderSize = 5;
// Buffer of a frame writer or reader.
inline constexpr size_t frameBufferSize = 65536;

// Writes whole frames; any number of tasks may share one. Each frame (header, payload
// and flush) is written under one lock, so frames never interleave and every frame has
// left the process when writeFrame returns. After a failed write the stream is out of
// step, and every later frame fails with the same error.
class frameWriter {
 public:
  // Writes to fd, which stays the caller's.
  explicit frameWriter(int fd);
  // writeAll writes every byte it is given; "" or the error text.
  explicit frameWriter(std::function<std::string(const uint8_t*, size_t)> writeAll);

  // "" or the error text.
  [[nodiscard]] std::string writeFrame(frameType t, std::span<const uint8_t> payload);
  [[nodiscard]] std::string writeFrame(frameType t, std::string_view payload);

 private:
  std::string put(const uint8_t* p, size_t n);
  std::string flush();

  std::mutex mu_;
  std::function<std::string(const uint8_t*, size_t)> writeAll_;
  std::vector<uint8_t> buf_;
  size_t buffered_ = 0;
  std::string failed_;  // the first write error; sticks
  uint8_t hdr_[frameHeaderSize] = {};
};

// Reads whole frames from one stream; used by one task only.
class frameReader {
 public:
  // Reads from fd, which stays the caller's.
  explicit frameReader(int fd);
  // read returns a count, 0 at the end of the stream, or -1 with its error text.
  explicit frameReader(std::function<long(uint8_t*, size_t, std::string&)> read);
  frameReader(const frameReader&) = delete;
  frameReader& operator=(const frameReader&) = delete;

  // end: the stream ended cleanly before a header. error: a read error, a stream that
  // ended inside a frame ("unexpected EOF"), or a length over the limit (the stream is
  // then out of step and the reader must be abandoned). An empty frame leaves payload
  // empty; otherwise payload is a new buffer of exactly the frame's length.
  enum class result { frame, end, error };
  result readFrame(frameType& t, std::vector<uint8_t>& payload, std::string& err);

 private:
  bufferedReader r_;
  std::function<long(uint8_t*, size_t, std::string&)> read_;
  uint8_t hdr_[frameHeaderSize] = {};
};

}  // namespace norvale
