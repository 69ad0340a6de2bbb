#include "encoder_openh264.h"

#include <wels/codec_api.h>
#include <wels/codec_app_def.h>

#include <sched.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "h264_syntax.h"
#include "log.h"

namespace norvale::capture {

namespace {

void traceToLog(void*, int, const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  logLine("openh264: " + text);
}

enum class KeyFrameMode { Untried, Accepted, Rejected };

class OpenH264Encoder final : public VideoEncoder {
 public:
  OpenH264Encoder(const CaptureOptions& options, Size output) : options_(options), targetBitrate_(options.bitrate) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) throw std::runtime_error("WelsCreateSVCEncoder failed");
    OpenH264Version v = WelsGetCodecVersion();
    logLine("encoder: OpenH264 " + std::to_string(v.uMajor) + "." + std::to_string(v.uMinor) + "." +
            std::to_string(v.uRevision));
    int level = WELS_LOG_ERROR;
    WelsTraceCallback callback = traceToLog;
    encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, reinterpret_cast<void*>(&callback));
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);

    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    // Camera real-time usage: long-term references answered by marking feedback
    // and recovery requests exist only in OpenH264's camera reference strategy
    // (its screen-content strategy stores every picture as a long-term frame of
    // its own choosing and ignores feedback).
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(output.width);
    p.iPicHeight = static_cast<int>(output.height);
    p.fMaxFrameRate = static_cast<float>(options.fps);
    p.iTargetBitrate = clampInt(options.bitrate);
    currentPeak_ = peakFor(options.bitrate, options.peakMax);
    p.iMaxBitrate = clampInt(currentPeak_);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_MAIN;
    // One slice per encoder thread, each a fixed band of macroblock rows: OpenH264 encodes
    // the slices of a picture in parallel. Every decoder takes several slices a picture.
    const unsigned threads = encoderThreads(options.threads, usableCores(), output.height);
    if (threads > 1) {
      layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      layer.sSliceArgument.uiSliceNum = threads;
    } else {
      layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    p.iEntropyCodingModeFlag = 0;  // CAVLC: cheaper to encode than CABAC
    std::uint64_t gop = 30ull * options.fps;
    p.uiIntraPeriod = static_cast<unsigned>(gop > 0xFFFFFFFFull ? 0xFFFFFFFFull : gop);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Off: one access unit for every picture, the mean a goal the encoder may overshoot on
    // noisy content. On: pictures are dropped to hold the mean, which a congested path needs.
    p.bEnableFrameSkip = options.frameSkip;
    p.bEnableSceneChangeDetect = false;  // keyframes only when asked for (and at the intra period)
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableLongTermReference = options.ltr;
    p.iLTRRefNum = options.ltr ? 2 : 0;
    // OpenH264 counts its marking period in encoded pictures; marks follow wall time
    // instead (markLtr), so its own period stays closed until a mark is asked for.
    p.iLtrMarkPeriod = kNoMarkPeriod;
    // Adaptive quantisation analyses every macroblock of every picture; on screen content,
    // mostly still, it costs about a tenth of the encoding time for little visible gain.
    p.bEnableAdaptiveQuant = false;

    // Rate control: the variable-rate candidate for "vbr", bitrate mode otherwise. The
    // mode line prints the host's numbering of rate-control modes (0 constant rate,
    // 1 peak-constrained, 2 unconstrained, 4 low-delay variable rate), not OpenH264's
    // own enumeration. Its quality mode lets the rate float around the mean with no
    // peak enforced (frame skipping is off), so it is the unconstrained mode 2; its
    // bitrate mode holds the mean: mode 0.
    struct RateMode {
      RC_MODES openh264;
      const char* name;
      int number;
    };
    static constexpr RateMode kQuality{RC_QUALITY_MODE, "RC_QUALITY_MODE", 2};
    static constexpr RateMode kBitrate{RC_BITRATE_MODE, "RC_BITRATE_MODE", 0};
    const bool vbr = options.rateControl == "vbr";
    std::vector<RateMode> candidates =
        vbr ? std::vector<RateMode>{kQuality, kBitrate} : std::vector<RateMode>{kBitrate};
    std::optional<RateMode> accepted;
    for (const RateMode& mode : candidates) {
      p.iRCMode = mode.openh264;
      p.iMaxQp = mode.number != 0 ? 42 : 51;  // the quality cap of the variable-rate modes
      if (encoder_->InitializeExt(&p) == 0) {
        accepted = mode;
        break;
      }
      logLine(std::string("OpenH264 rate control mode ") + mode.name + " refused");
      encoder_->Uninitialize();
    }
    if (!accepted) throw std::runtime_error("OpenH264 refused every rate control mode");
    initialized_ = true;
    logLine("rate control mode " + std::to_string(accepted->number));
    logLine("encoder threads " + std::to_string(threads) + " (one slice each)");
    // OpenH264 has no rate-control buffer setting: the buffer size is worked out
    // and shown, but the line says that it is not applied.
    logLine("rate limits mean=" + std::to_string(options.bitrate) + " peak=" + std::to_string(currentPeak_) +
            " vbv=" + std::to_string(bufferFor(options.bitrate, options.vbvMs)) + " (peak-max " +
            std::to_string(options.peakMax) + ", vbv-ms " + std::to_string(options.vbvMs) +
            "; vbv not applied: OpenH264 has no buffer setting; " +
            (options.frameSkip ? "mean and peak enforced by frame skipping)"
                               : "frame skipping off: mean and peak are goals, not enforced)"));

    if (options.ltr) {
      SEncParamExt actual;
      ltrActive_ =
          encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &actual) == 0 && actual.bEnableLongTermReference;
      logLine(std::string("LTR recovery ") + (ltrActive_ ? "on (2 slots)" : "unavailable"));
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    buffer_.reserve(static_cast<std::size_t>(output.width) * output.height);
  }

  ~OpenH264Encoder() override { endStreaming(); }

  void requestKeyframe() override {
    if (keyFrameMode_ == KeyFrameMode::Rejected) return;
    bool ok = encoder_->ForceIntraFrame(true) == 0;
    if (keyFrameMode_ == KeyFrameMode::Untried) {
      if (ok) {
        keyFrameMode_ = KeyFrameMode::Accepted;
      } else {
        logLine("encoder rejects ForceKeyFrame; relying on 2s GOP");
        keyFrameMode_ = KeyFrameMode::Rejected;
      }
    } else if (!ok) {
      logLine("OpenH264 ForceIntraFrame failed");
    }
  }

  void changeBitrate(std::uint32_t bps) override {
    if (bps > currentPeak_) {
      // The layer's own peak too: OpenH264 checks a new mean against the layer's
      // peak, and refuses the whole change when only the total peak was raised.
      std::uint32_t peak = peakFor(bps, options_.peakMax);
      SBitrateInfo total{SPATIAL_LAYER_ALL, clampInt(peak)}, layer{SPATIAL_LAYER_0, clampInt(peak)};
      if (setOption(ENCODER_OPTION_MAX_BITRATE, &total, "MAX_BITRATE", peak) &&
          setOption(ENCODER_OPTION_MAX_BITRATE, &layer, "MAX_BITRATE", peak))
        currentPeak_ = peak;
    }
    SBitrateInfo info{SPATIAL_LAYER_ALL, clampInt(bps)};
    setOption(ENCODER_OPTION_BITRATE, &info, "BITRATE", bps);
    targetBitrate_ = bps;
    logLine("bitrate → " + std::to_string(bps) + " bps");
  }

  std::uint32_t targetBitrate() const override { return targetBitrate_; }

  std::uint32_t peakBitrate() const override {
    SEncParamExt actual;
    if (!encoder_ || encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &actual) != 0) return 0;
    return static_cast<std::uint32_t>(actual.sSpatialLayers[0].iMaxSpatialBitrate);
  }

  bool ltrActive() const override { return ltrActive_; }

  // OpenH264's camera strategy, mirrored in held_: an IDR is a long-term frame that
  // counts as confirmed; a later mark waits for its confirmation, and no further mark
  // is made meanwhile; a confirmation, taken in with the next picture encoded, drops
  // every other long-term frame; a recovery references the confirmed frame and drops
  // the newer ones. So at most one frame is confirmed at any time.
  bool useLtr(int slot, const LtrSlot& frame) override {
    if (!ltrActive_ || slot < 0 || slot > 1) return false;
    const Held& h = held_[slot];
    // The encoder would reference whatever it holds as confirmed: anything but this
    // very frame, confirmed, is refused (the caller then asks for a keyframe).
    if (!h.valid || !h.confirmed || !h.settled || h.frameNum != frame.frameNum || h.idrPicId != frame.idrPicId)
      return false;
    SLTRRecoverRequest request{};
    request.uiFeedbackType = LTR_RECOVERY_REQUEST;
    request.uiIDRPicId = frame.idrPicId;
    // The host holds the picture that carried the mark, so the decoders'
    // last correct frame is that one (with a delayed mark it comes after the stored picture).
    request.iLastCorrectFrameNum = static_cast<int>(frame.markFrameNum);
    request.iCurrentFrameNum = static_cast<int>(lastFrameNum_);
    request.iLayerId = 0;
    if (!setOption(ENCODER_LTR_RECOVERY_REQUEST, &request, "LTR_RECOVERY_REQUEST", frame.frameNum)) return false;
    held_[1 - slot] = Held{};
    return true;
  }

  void confirmLtr(int slot, const LtrSlot& frame) override {
    if (!ltrActive_ || slot < 0 || slot > 1) return;
    Held& h = held_[slot];
    if (!h.valid || h.confirmed || h.frameNum != frame.frameNum || h.idrPicId != frame.idrPicId) return;
    SLTRMarkingFeedback feedback{};
    feedback.uiFeedbackType = LTR_MARKING_SUCCESS;
    feedback.uiIDRPicId = frame.idrPicId;
    feedback.iLTRFrameNum = static_cast<int>(frame.frameNum);
    feedback.iLayerId = 0;
    if (setOption(ENCODER_LTR_MARKING_FEEDBACK, &feedback, "LTR_MARKING_FEEDBACK", frame.frameNum)) h.confirming = true;
  }

  void markLtr(int, const LtrSlot&) override {
    if (!ltrActive_) return;
    markAsked_ = true;
    // OpenH264 chooses the slot itself and marks nothing while its last mark is
    // unconfirmed. A mark still unanswered when the next one is due is taken as
    // lost: reported failed, so that the encoder frees it and marks again there.
    for (Held& h : held_) {
      if (!h.valid || h.confirmed || h.confirming || h.failed) continue;
      SLTRMarkingFeedback feedback{};
      feedback.uiFeedbackType = LTR_MARKING_FAILED;
      feedback.uiIDRPicId = h.idrPicId;
      feedback.iLTRFrameNum = static_cast<int>(h.frameNum);
      feedback.iLayerId = 0;
      if (setOption(ENCODER_LTR_MARKING_FEEDBACK, &feedback, "LTR_MARKING_FEEDBACK", h.frameNum)) h.failed = true;
    }
  }

  std::optional<EncodedUnit> encode(const Picture& pic, std::uint64_t number) override {
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = pic.width;
    src.iPicHeight = pic.height;
    src.iStride[0] = pic.strideY;
    src.iStride[1] = src.iStride[2] = pic.strideUV;
    src.pData[0] = pic.y;
    src.pData[1] = pic.u;
    src.pData[2] = pic.v;
    src.uiTimeStamp = static_cast<long long>(number * 1000 / options_.fps);
    if (ltrActive_) {
      // A marking period of 0 marks the next picture the encoder can mark.
      unsigned period = markAsked_ ? 0 : kNoMarkPeriod;
      markAsked_ = false;
      if (period != markPeriod_ && setOption(ENCODER_LTR_MARKING_PERIOD, &period, "LTR_MARKING_PERIOD", period))
        markPeriod_ = period;
    }
    SFrameBSInfo info{};
    int rv = encoder_->EncodeFrame(&src, &info);
    if (rv != 0) throw std::runtime_error("OpenH264 EncodeFrame failed: " + std::to_string(rv));
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return std::nullopt;
    buffer_.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      buffer_.insert(buffer_.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (buffer_.empty()) return std::nullopt;
    EncodedUnit unit;
    unit.bytes = buffer_;
    if (auto usage = analyzer_.analyze(buffer_)) {
      lastFrameNum_ = usage->frameNum;
      if (usage->idr) lastIdrPicId_ = usage->idrPicId;
      if (ltrActive_) {
        followReferences(*usage);
        unit.ltr.info = usage->info();
        unit.ltr.storedFrameNum = usage->storedFrameNum;
        unit.ltr.frameNum = usage->frameNum;
        unit.ltr.idrPicId = lastIdrPicId_;
      }
    } else if (ltrActive_ && !ltrInfoWarned_) {
      ltrInfoWarned_ = true;
      logLine("[ltr] encoder returns no LTR frame info (0xffffffff)");
    }
    return unit;
  }

  void endStreaming() override {
    if (!encoder_) return;
    if (initialized_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
  }

 private:
  // What OpenH264 holds in each long-term slot, as far as this side can tell.
  struct Held {
    bool valid = false;
    std::uint32_t frameNum = 0;
    std::uint32_t idrPicId = 0;
    bool confirmed = false;   // the encoder may reference it in a recovery
    bool confirming = false;  // confirmation sent, taken in with the next picture
    bool failed = false;      // reported lost, dropped with the next picture
    // Moved to the encoder's long-term list, which happens with the picture after
    // the one that stored it: before, a recovery finds no frame and the encoder fails.
    bool settled = false;
  };

  // Updates held_ after a picture: feedback sent before it has now been taken in.
  void followReferences(const LtrUsage& usage) {
    if (usage.idr) {
      held_[0] = held_[1] = Held{};
    } else {
      for (int s = 0; s < 2; ++s) {
        if (held_[s].failed) held_[s] = Held{};
        held_[s].settled = held_[s].valid;
        if (held_[s].confirming) {
          held_[s].confirming = false;
          held_[s].confirmed = true;
          held_[1 - s] = Held{};
        }
      }
    }
    if (usage.storedSlot == 0 || usage.storedSlot == 1) {
      held_[usage.storedSlot] = Held{true, usage.storedFrameNum, lastIdrPicId_, usage.idr, false, false, false};
    }
  }

  static constexpr unsigned kNoMarkPeriod = 0xFFFFFFFFu;

  static int clampInt(std::uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v); }

  bool setOption(ENCODER_OPTION id, void* value, const char* name, std::uint32_t shown) {
    int rv = encoder_->SetOption(id, value);
    if (rv != 0)
      logLine(std::string("OpenH264 set ") + name + "=" + std::to_string(shown) + " failed: " + std::to_string(rv));
    return rv == 0;
  }

  CaptureOptions options_;
  ISVCEncoder* encoder_ = nullptr;
  bool initialized_ = false;
  std::uint32_t currentPeak_ = 0;
  std::uint32_t targetBitrate_;
  KeyFrameMode keyFrameMode_ = KeyFrameMode::Untried;
  bool ltrActive_ = false;
  bool ltrInfoWarned_ = false;
  std::vector<std::uint8_t> buffer_;
  H264Analyzer analyzer_;
  std::uint32_t lastFrameNum_ = 0;
  std::uint32_t lastIdrPicId_ = 0;
  Held held_[2];
  bool markAsked_ = false;
  unsigned markPeriod_ = kNoMarkPeriod;
};

}  // namespace

unsigned encoderThreads(unsigned requested, unsigned cores, unsigned height) {
  if (requested != 0) return std::min(requested, kMaxEncoderThreads);
  // Each slice costs bits (its header, prediction that stops at its edge): a picture
  // gets one more only for every 256 rows of pixels.
  return std::clamp(std::min(cores, height / 256), 1u, kMaxEncoderThreads);
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware != 0 ? hardware : 1;
}

std::unique_ptr<VideoEncoder> makeOpenH264Encoder(const CaptureOptions& options, Size output) {
  return std::make_unique<OpenH264Encoder>(options, output);
}

}  // namespace norvale::capture
