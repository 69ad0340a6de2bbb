#include "win/encoder_mf_win.h"

#include <mfapi.h>
#include <mferror.h>

#include <cstdio>
#include <stdexcept>

#include "win/startup_win.h"

namespace norvale::capture {

const GUID kLongTermReferenceFrameInfo = {0x9154733f, 0xe1bd, 0x41bf, {0x81, 0xd3, 0xfc, 0xd9, 0x18, 0xf7, 0x13, 0x32}};

namespace {

class CodecApiPort final : public CodecPort {
 public:
  explicit CodecApiPort(ICodecAPI* api) : api_(api) {}
  HRESULT setU32(const GUID& control, std::uint32_t value) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return api_->SetValue(&control, &v);
  }
  HRESULT setBool(const GUID& control, bool value) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return api_->SetValue(&control, &v);
  }
  HRESULT isSupported(const GUID& control) override { return api_->IsSupported(&control); }

 private:
  ICodecAPI* api_;
};

void check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(hresultText(what, hr));
}

}  // namespace

HRESULT applyTypeAttributes(IMFMediaType* type, const std::vector<TypeAttribute>& attributes) {
  for (const auto& a : attributes) {
    HRESULT hr = E_INVALIDARG;
    switch (a.kind) {
      case TypeAttribute::Kind::Guid:
        hr = type->SetGUID(a.key, a.guid);
        break;
      case TypeAttribute::Kind::U32:
        hr = type->SetUINT32(a.key, static_cast<UINT32>(a.value));
        break;
      case TypeAttribute::Kind::U64:
        hr = type->SetUINT64(a.key, a.value);
        break;
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

std::unique_ptr<MfEncoder> MfEncoder::create(const CaptureDevice& device, const CaptureOptions& options, Size output,
                                             LogFn log) {
  std::unique_ptr<MfEncoder> e(new MfEncoder);
  e->log_ = log;
  e->fps_ = options.fps ? options.fps : 1;

  // Selection: the first hardware encoder from NV12 to H.264, in the system's order.
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  check(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &in, &out, &found,
                  &count),
        "MFTEnumEx");
  HRESULT activated = E_FAIL;
  if (count > 0) {
    WCHAR* name = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(found[0]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
      log("encoder MFT: " + utf8Of(name, static_cast<int>(length)));
      CoTaskMemFree(name);
    }
    activated = found[0]->ActivateObject(__uuidof(IMFTransform), e->transform_.putVoid());
  }
  for (UINT32 i = 0; i < count; ++i) found[i]->Release();
  CoTaskMemFree(found);
  if (count == 0) throw std::runtime_error("no hardware H.264 encoder MFT found (use --capture ffmpeg instead)");
  check(activated, "IMFActivate::ActivateObject");

  // Set-up, in order.
  IMFTransform* t = e->transform_.get();
  comPtr<IMFAttributes> attributes;
  check(t->GetAttributes(attributes.put()), "IMFTransform::GetAttributes");
  check(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE), "MF_TRANSFORM_ASYNC_UNLOCK");
  attributes->SetUINT32(MF_LOW_LATENCY, TRUE);  // a hint: encoders that lack it still work

  UINT token = 0;
  check(MFCreateDXGIDeviceManager(&token, e->deviceManager_.put()), "MFCreateDXGIDeviceManager");
  check(e->deviceManager_->ResetDevice(device.device.get(), token), "IMFDXGIDeviceManager::ResetDevice");
  check(t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(e->deviceManager_.get())),
        "MFT_MESSAGE_SET_D3D_MANAGER");

  comPtr<IMFMediaType> outType;
  check(MFCreateMediaType(outType.put()), "MFCreateMediaType");
  check(applyTypeAttributes(outType.get(), outputTypeAttributes(options.bitrate, e->fps_, output)),
        "output media type");
  check(t->SetOutputType(0, outType.get(), 0), "IMFTransform::SetOutputType");
  comPtr<IMFMediaType> inType;
  check(MFCreateMediaType(inType.put()), "MFCreateMediaType");
  check(applyTypeAttributes(inType.get(), inputTypeAttributes(e->fps_, output)), "input media type");
  check(t->SetInputType(0, inType.get(), 0), "IMFTransform::SetInputType");

  e->codecApi_ = e->transform_.as<ICodecAPI>();
  if (e->codecApi_) e->port_ = std::make_unique<CodecApiPort>(e->codecApi_.get());
  e->codec_ = std::make_unique<CodecControl>(e->port_.get(), options, log);
  e->codec_->configure();

  HRESULT hr;
  e->events_ = e->transform_.as<IMFMediaEventGenerator>(&hr);
  if (!e->events_) throw std::runtime_error(hresultText("IMFMediaEventGenerator", hr));
  return e;
}

MfEncoder::~MfEncoder() { endStreaming(); }

void MfEncoder::startStreaming() {
  started_ = true;
  check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), "MFT_MESSAGE_NOTIFY_BEGIN_STREAMING");
  check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), "MFT_MESSAGE_NOTIFY_START_OF_STREAM");
}

EncoderEvent MfEncoder::nextEvent() {
  EncoderEvent r;
  comPtr<IMFMediaEvent> ev;
  HRESULT hr = events_->GetEvent(0, ev.put());
  MediaEventType type = 0;
  if (SUCCEEDED(hr)) hr = ev->GetType(&type);
  if (FAILED(hr)) {
    r.error = hresultDescription(hr);
    return r;
  }
  r.type = type;
  return r;
}

void MfEncoder::submit(ID3D11Texture2D* picture, std::uint64_t pictureNumber) {
  comPtr<IMFMediaBuffer> buffer;
  check(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), picture, 0, FALSE, buffer.put()),
        "MFCreateDXGISurfaceBuffer");
  // Some encoders read the picture's length from the buffer.
  if (auto b2 = buffer.as<IMF2DBuffer>()) {
    DWORD length = 0;
    if (SUCCEEDED(b2->GetContiguousLength(&length))) buffer->SetCurrentLength(length);
  }
  comPtr<IMFSample> sample;
  check(MFCreateSample(sample.put()), "MFCreateSample");
  check(sample->AddBuffer(buffer.get()), "IMFSample::AddBuffer");
  const LONGLONG d = sampleDuration(fps_);
  check(sample->SetSampleTime(static_cast<LONGLONG>(pictureNumber) * d), "IMFSample::SetSampleTime");
  check(sample->SetSampleDuration(d), "IMFSample::SetSampleDuration");
  check(transform_->ProcessInput(0, sample.get(), 0), "IMFTransform::ProcessInput");
}

std::optional<EncoderOutput> MfEncoder::takeOutput() {
  MFT_OUTPUT_DATA_BUFFER odb = {};
  odb.dwStreamID = 0;
  DWORD status = 0;
  HRESULT hr = transform_->ProcessOutput(0, 1, &odb, &status);
  comPtr<IMFSample> sample(odb.pSample);
  comPtr<IMFCollection> events(odb.pEvents);
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    comPtr<IMFMediaType> type;
    check(transform_->GetOutputAvailableType(0, 0, type.put()), "IMFTransform::GetOutputAvailableType");
    check(transform_->SetOutputType(0, type.get(), 0), "IMFTransform::SetOutputType (renegotiation)");
    log_("output stream renegotiated");
    return std::nullopt;
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return std::nullopt;
  check(hr, "IMFTransform::ProcessOutput");
  if (!sample) return std::nullopt;

  EncoderOutput out;
  comPtr<IMFMediaBuffer> buffer;
  check(sample->ConvertToContiguousBuffer(buffer.put()), "IMFSample::ConvertToContiguousBuffer");
  BYTE* data = nullptr;
  DWORD length = 0;
  check(buffer->Lock(&data, nullptr, &length), "IMFMediaBuffer::Lock");
  out.bytes.assign(data, data + length);
  buffer->Unlock();
  if (codec_->ltrActive()) {
    UINT32 info = 0;
    hr = sample->GetUINT32(kLongTermReferenceFrameInfo, &info);
    if (SUCCEEDED(hr)) {
      out.ltrInfo = info;
    } else if (!ltrInfoWarned_) {
      ltrInfoWarned_ = true;
      char code[16];
      std::snprintf(code, sizeof code, "%#010lx", static_cast<unsigned long>(hr));
      log_(std::string("[ltr] encoder returns no LTR frame info (") + code + ")");
    }
  }
  return out;
}

void MfEncoder::endStreaming() {
  if (ended_) return;
  ended_ = true;
  if (transform_ && started_) transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
  // The references go with this object (the codec control, then the interfaces).
}

}  // namespace norvale::capture
