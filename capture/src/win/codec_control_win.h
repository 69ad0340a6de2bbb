// The encoder's codec settings and controls through ICodecAPI, as plain logic over a small
// port (the real one wraps ICodecAPI; tests give one that records and refuses): the rate
// control, GOP, latency and LTR set-up of a run, a forced keyframe, a bitrate change, and the
// LTR mark and use requests. Also the media type attributes of the encoder's two streams.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "rate.h"

namespace norvale::capture {

// One ICodecAPI value of a run's set-up.
class CodecPort {
 public:
  virtual ~CodecPort() = default;
  virtual HRESULT setU32(const GUID& control, std::uint32_t value) = 0;
  virtual HRESULT setBool(const GUID& control, bool value) = 0;
  virtual HRESULT isSupported(const GUID& control) = 0;
};

using LogFn = std::function<void(std::string_view message)>;

// A control's identifier as 8-4-4-4-12 upper-case hexadecimal digits without braces.
std::string guidText(const GUID& g);

// The rate control modes tried in turn: low-delay VBR, peak-constrained VBR, unconstrained
// VBR, CBR when the option is exactly "vbr"; CBR alone otherwise.
std::vector<std::uint32_t> rateControlCandidates(const std::string& rateControl);
// 30 seconds of pictures (saturating).
std::uint32_t gopSize(std::uint32_t fps);
// LTR buffer control: trust mode 1 in the high 16 bits, two LTR frames in the low 16.
inline constexpr std::uint32_t kLtrBufferControl = 0x00010002;
// UseLTRFrame for one slot: the constraint flag and the slot's bit.
std::uint32_t useLtrValue(int slot);
inline constexpr std::uint32_t kMaxQp = 42;

enum class KeyFrameMode { Untried, Value, Boolean, Rejected };

class CodecControl {
 public:
  // port may be null (the encoder has no codec interface): then nothing is set or asked.
  CodecControl(CodecPort* port, const CaptureOptions& options, LogFn log);

  // The set-up of a run, in order: rate control mode, mean and peak bitrate, buffer size,
  // quality cap, the LTR probe, the LTR buffer, GOP and low latency. Rejections are logged.
  void configure();
  void requestKeyframe();
  void changeBitrate(std::uint32_t bps);
  // Asks that the next picture reference only the LTR frame in this slot; false when refused
  // or without a codec interface.
  bool useLtr(int slot);
  // Asks that the next picture be stored as LTR frame in this slot; false when refused.
  bool markLtr(int slot);

  bool ltrActive() const { return ltrActive_; }
  std::uint32_t targetBitrate() const { return targetBitrate_; }
  std::uint32_t currentPeak() const { return currentPeak_; }
  KeyFrameMode keyFrameMode() const { return keyFrameMode_; }
  std::optional<std::uint32_t> rateControlMode() const { return rateMode_; }

 private:
  bool set(const GUID& control, std::uint32_t value);
  bool setBool(const GUID& control, bool value);

  CodecPort* port_;
  CaptureOptions options_;
  LogFn log_;
  std::uint32_t currentPeak_ = 0;
  std::uint32_t targetBitrate_;
  KeyFrameMode keyFrameMode_ = KeyFrameMode::Untried;
  bool ltrActive_ = false;
  std::optional<std::uint32_t> rateMode_;
};

// One attribute of a media type.
struct TypeAttribute {
  enum class Kind { Guid, U32, U64 };
  GUID key;
  Kind kind;
  GUID guid{};
  std::uint64_t value = 0;
};
// The encoder's output type (H.264, Main profile, progressive, the mean bitrate) and its input
// type (NV12), both at the output size and the frame rate.
std::vector<TypeAttribute> outputTypeAttributes(std::uint32_t bitrate, std::uint32_t fps, Size size);
std::vector<TypeAttribute> inputTypeAttributes(std::uint32_t fps, Size size);

// Sample duration in 100-ns units: 10000000 / fps (integer division).
std::int64_t sampleDuration(std::uint32_t fps);

}  // namespace norvale::capture
