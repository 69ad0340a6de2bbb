#pragma once

#include <cstdint>
#include <span>

namespace norvale::audio {

// Where packets go: standard output in the program, memory in tests.
class packetSink {
 public:
  virtual ~packetSink() = default;
  // Writes all bytes; false when the reader is gone or the write failed.
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;
  virtual void flush() = 0;
};

// Unbuffered sink on a file descriptor: every write goes straight to the descriptor, so
// flush has nothing to do.
class fdSink final : public packetSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  bool write(std::span<const std::uint8_t> bytes) override;
  void flush() override {}

 private:
  int fd_;
};

// One frame of the output stream: the packet length as two big-endian bytes, then the
// packet, then a flush. Returns false when a write failed (the flush result is ignored).
bool writePacket(packetSink& sink, std::span<const std::uint8_t> packet);

}  // namespace norvale::audio
