// The parts the Windows encoding loop drives. Pictures stay on the GPU: the source keeps the
// latest picture in a Direct3D 11 texture, the converter turns it into an NV12 texture of a
// ring, and the encoder (an asynchronous Media Foundation transform) asks for pictures and
// hands out access units through its events.
#pragma once
#include <d3d11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvale::capture {

class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // Checks for a new picture; afterwards texture() holds the latest one.
  virtual bool poll() = 0;
  // The description of a size change of the captured display, once one happened.
  virtual std::optional<std::string> sizeChange() const = 0;
  virtual ID3D11Texture2D* texture() = 0;
  virtual void close() = 0;
};

class TextureConverter {
 public:
  virtual ~TextureConverter() = default;
  // Scales and converts the picture into ring slot `slot` (0..7); returns that slot's texture.
  // Errors are thrown.
  virtual ID3D11Texture2D* convert(ID3D11Texture2D* picture, unsigned slot) = 0;
};

// The Media Foundation event types the loop acts on.
inline constexpr std::uint32_t kEventNeedInput = 601;   // METransformNeedInput
inline constexpr std::uint32_t kEventHaveOutput = 602;  // METransformHaveOutput

struct EncoderEvent {
  std::uint32_t type = 0;
  std::string error;  // not empty when the event queue failed
};

struct EncoderOutput {
  std::vector<std::uint8_t> bytes;
  // Low 16 bits: the LTR slot the picture was stored in (0xFFFF: none); high 16 bits: the
  // slots it references. Absent when the encoder did not say.
  std::optional<std::uint32_t> ltrInfo;
};

// Errors other than those of nextEvent are thrown as std::runtime_error and end the run.
class AsyncEncoder {
 public:
  virtual ~AsyncEncoder() = default;
  // Waits for the encoder's next event.
  virtual EncoderEvent nextEvent() = 0;
  virtual void requestKeyframe() = 0;
  virtual void changeBitrate(std::uint32_t bps) = 0;
  virtual std::uint32_t targetBitrate() const = 0;
  virtual bool ltrActive() const = 0;
  // LTR requests for the picture about to be submitted; false when the encoder refused.
  virtual bool useLtr(int slot) = 0;
  virtual bool markLtr(int slot) = 0;
  virtual void submit(ID3D11Texture2D* picture, std::uint64_t pictureNumber) = 0;
  // On a "have output" event: the access unit, or nothing to write.
  virtual std::optional<EncoderOutput> takeOutput() = 0;
  virtual void endStreaming() = 0;
};

}  // namespace norvale::capture
