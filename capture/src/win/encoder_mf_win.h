// The hardware H.264 encoder of Media Foundation: an asynchronous transform working on the
// capture device's textures through a DXGI device manager, configured and steered through
// its codec interface (CodecControl), with its event queue driving the encoding loop.
#pragma once
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <memory>

#include "rate.h"
#include "win/codec_control_win.h"
#include "win/com_ptr_win.h"
#include "win/pipeline_win.h"
#include "win/source_dda_win.h"

// strmif.h declares ICodecAPI without its identifier for __uuidof (icodecapi.h has it, but the
// two headers cannot be used together).
#ifndef NORVALE_ICODECAPI_UUID
#define NORVALE_ICODECAPI_UUID
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)
#endif

namespace norvale::capture {

// Sets every attribute of the list on a media type; the first failure is returned.
HRESULT applyTypeAttributes(IMFMediaType* type, const std::vector<TypeAttribute>& attributes);

// MFSampleExtension_LongTermReferenceFrameInfo {9154733F-E1BD-41BF-81D3-FCD918F71332}.
extern const GUID kLongTermReferenceFrameInfo;

class MfEncoder final : public AsyncEncoder {
 public:
  // Finds the first hardware H.264 encoder for NV12, activates and sets it up. Throws (fatal)
  // when there is none or a step of the set-up fails.
  static std::unique_ptr<MfEncoder> create(const CaptureDevice& device, const CaptureOptions& options, Size output,
                                           LogFn log);
  ~MfEncoder() override;

  // The begin and start of streaming messages; throws when refused.
  void startStreaming();

  EncoderEvent nextEvent() override;
  void requestKeyframe() override { codec_->requestKeyframe(); }
  void changeBitrate(std::uint32_t bps) override { codec_->changeBitrate(bps); }
  std::uint32_t targetBitrate() const override { return codec_->targetBitrate(); }
  bool ltrActive() const override { return codec_->ltrActive(); }
  bool useLtr(int slot) override { return codec_->useLtr(slot); }
  bool markLtr(int slot) override { return codec_->markLtr(slot); }
  void submit(ID3D11Texture2D* picture, std::uint64_t pictureNumber) override;
  std::optional<EncoderOutput> takeOutput() override;
  void endStreaming() override;

 private:
  MfEncoder() = default;

  LogFn log_;
  std::uint32_t fps_ = 30;
  comPtr<IMFTransform> transform_;
  comPtr<ICodecAPI> codecApi_;
  comPtr<IMFMediaEventGenerator> events_;
  comPtr<IMFDXGIDeviceManager> deviceManager_;
  std::unique_ptr<CodecPort> port_;
  std::unique_ptr<CodecControl> codec_;
  bool ltrInfoWarned_ = false;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace norvale::capture
