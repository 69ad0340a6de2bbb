#include "win/codec_control_win.h"

#include <codecapi.h>
#include <mfapi.h>

#include <cstdio>

#include "win/startup_win.h"

namespace norvale::capture {

std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

std::vector<std::uint32_t> rateControlCandidates(const std::string& rateControl) {
  if (rateControl == "vbr")
    return {eAVEncCommonRateControlMode_LowDelayVBR, eAVEncCommonRateControlMode_PeakConstrainedVBR,
            eAVEncCommonRateControlMode_UnconstrainedVBR, eAVEncCommonRateControlMode_CBR};
  return {eAVEncCommonRateControlMode_CBR};
}

std::uint32_t gopSize(std::uint32_t fps) {
  std::uint64_t g = 30ull * fps;
  return g > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(g);
}

std::uint32_t useLtrValue(int slot) { return 0x00010000u | (1u << slot); }

CodecControl::CodecControl(CodecPort* port, const CaptureOptions& options, LogFn log)
    : port_(port), options_(options), log_(std::move(log)), targetBitrate_(options.bitrate) {}

bool CodecControl::set(const GUID& control, std::uint32_t value) {
  HRESULT hr = port_->setU32(control, value);
  if (SUCCEEDED(hr)) return true;
  log_("ICodecAPI set " + guidText(control) + "=" + std::to_string(value) + " failed: " + hresultDescription(hr));
  return false;
}

bool CodecControl::setBool(const GUID& control, bool value) {
  HRESULT hr = port_->setBool(control, value);
  if (SUCCEEDED(hr)) return true;
  log_("ICodecAPI set " + guidText(control) + "=" + (value ? "true" : "false") + " failed: " + hresultDescription(hr));
  return false;
}

void CodecControl::configure() {
  if (!port_) return;
  for (std::uint32_t mode : rateControlCandidates(options_.rateControl)) {
    if (set(CODECAPI_AVEncCommonRateControlMode, mode)) {
      rateMode_ = mode;
      log_("rate control mode " + std::to_string(mode));
      break;
    }
  }
  const bool constantRate = !rateMode_ || *rateMode_ == eAVEncCommonRateControlMode_CBR;
  const std::uint32_t bitrate = options_.bitrate;
  set(CODECAPI_AVEncCommonMeanBitRate, bitrate);
  const std::uint32_t peak = peakFor(bitrate, options_.peakMax);
  set(CODECAPI_AVEncCommonMaxBitRate, peak);
  currentPeak_ = peak;
  const std::uint32_t vbv = bufferFor(bitrate, options_.vbvMs);
  set(CODECAPI_AVEncCommonBufferSize, vbv);
  log_("rate limits mean=" + std::to_string(bitrate) + " peak=" + std::to_string(peak) + " vbv=" + std::to_string(vbv) +
       " (peak-max " + std::to_string(options_.peakMax) + ", vbv-ms " + std::to_string(options_.vbvMs) + ")");
  if (!constantRate) set(CODECAPI_AVEncVideoMaxQP, kMaxQp);

  // The LTR probe only tells what the encoder claims; the buffer setting below decides.
  const struct {
    const char* name;
    GUID control;
  } probe[] = {{"LTRBufferControl", CODECAPI_AVEncVideoLTRBufferControl},
               {"MarkLTRFrame", CODECAPI_AVEncVideoMarkLTRFrame},
               {"UseLTRFrame", CODECAPI_AVEncVideoUseLTRFrame},
               {"MaxNumRefFrame", CODECAPI_AVEncVideoMaxNumRefFrame}};
  for (const auto& p : probe) {
    HRESULT hr = port_->isSupported(p.control);
    if (SUCCEEDED(hr)) {
      log_(std::string("[ltr-probe] ") + p.name + ": supported");
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "%#010lx", static_cast<unsigned long>(hr));
      log_(std::string("[ltr-probe] ") + p.name + ": not supported (hr=" + code + ")");
    }
  }
  if (options_.ltr) {
    ltrActive_ = set(CODECAPI_AVEncVideoLTRBufferControl, kLtrBufferControl);
    log_(std::string("LTR recovery ") + (ltrActive_ ? "on (2 slots)" : "unavailable"));
  }
  set(CODECAPI_AVEncMPVGOPSize, gopSize(options_.fps));
  setBool(CODECAPI_AVLowLatencyMode, true);
}

void CodecControl::requestKeyframe() {
  if (!port_) return;
  switch (keyFrameMode_) {
    case KeyFrameMode::Untried:
      // Encoders differ in the form they take: a 32-bit 1 or a boolean.
      if (SUCCEEDED(port_->setU32(CODECAPI_AVEncVideoForceKeyFrame, 1))) {
        keyFrameMode_ = KeyFrameMode::Value;
      } else if (SUCCEEDED(port_->setBool(CODECAPI_AVEncVideoForceKeyFrame, true))) {
        keyFrameMode_ = KeyFrameMode::Boolean;
      } else {
        log_("encoder rejects ForceKeyFrame; relying on 2s GOP");
        keyFrameMode_ = KeyFrameMode::Rejected;
      }
      break;
    case KeyFrameMode::Value:
      set(CODECAPI_AVEncVideoForceKeyFrame, 1);
      break;
    case KeyFrameMode::Boolean:
      setBool(CODECAPI_AVEncVideoForceKeyFrame, true);
      break;
    case KeyFrameMode::Rejected:
      break;
  }
}

void CodecControl::changeBitrate(std::uint32_t bps) {
  if (port_) {
    // The peak and the buffer only grow during a run: a lower mean keeps the headroom.
    if (bps > currentPeak_) {
      const std::uint32_t peak = peakFor(bps, options_.peakMax);
      set(CODECAPI_AVEncCommonMaxBitRate, peak);
      set(CODECAPI_AVEncCommonBufferSize, bufferFor(bps, options_.vbvMs));
      currentPeak_ = peak;
    }
    set(CODECAPI_AVEncCommonMeanBitRate, bps);
  }
  targetBitrate_ = bps;
  log_("bitrate → " + std::to_string(bps) + " bps");
}

bool CodecControl::useLtr(int slot) { return port_ && set(CODECAPI_AVEncVideoUseLTRFrame, useLtrValue(slot)); }

bool CodecControl::markLtr(int slot) {
  return port_ && set(CODECAPI_AVEncVideoMarkLTRFrame, static_cast<std::uint32_t>(slot));
}

std::vector<TypeAttribute> outputTypeAttributes(std::uint32_t bitrate, std::uint32_t fps, Size size) {
  using K = TypeAttribute::Kind;
  const std::uint64_t frameSize = static_cast<std::uint64_t>(size.width) << 32 | size.height;
  const std::uint64_t frameRate = static_cast<std::uint64_t>(fps) << 32 | 1u;
  return {{MF_MT_MAJOR_TYPE, K::Guid, MFMediaType_Video},
          {MF_MT_SUBTYPE, K::Guid, MFVideoFormat_H264},
          {MF_MT_AVG_BITRATE, K::U32, {}, bitrate},
          {MF_MT_FRAME_SIZE, K::U64, {}, frameSize},
          {MF_MT_FRAME_RATE, K::U64, {}, frameRate},
          {MF_MT_INTERLACE_MODE, K::U32, {}, MFVideoInterlace_Progressive},
          {MF_MT_MPEG2_PROFILE, K::U32, {}, eAVEncH264VProfile_Main}};
}

std::vector<TypeAttribute> inputTypeAttributes(std::uint32_t fps, Size size) {
  using K = TypeAttribute::Kind;
  const std::uint64_t frameSize = static_cast<std::uint64_t>(size.width) << 32 | size.height;
  const std::uint64_t frameRate = static_cast<std::uint64_t>(fps) << 32 | 1u;
  return {{MF_MT_MAJOR_TYPE, K::Guid, MFMediaType_Video},
          {MF_MT_SUBTYPE, K::Guid, MFVideoFormat_NV12},
          {MF_MT_FRAME_SIZE, K::U64, {}, frameSize},
          {MF_MT_FRAME_RATE, K::U64, {}, frameRate},
          {MF_MT_INTERLACE_MODE, K::U32, {}, MFVideoInterlace_Progressive}};
}

std::int64_t sampleDuration(std::uint32_t fps) { return 10000000 / static_cast<std::int64_t>(fps ? fps : 1); }

}  // namespace norvale::capture
