// The default render device's loopback through WASAPI: the multimedia device enumerator,
// the default eRender/eConsole endpoint, a shared-mode loopback IAudioClient with a 100 ms
// buffer in the device's own mix format, and its IAudioCaptureClient.
#include <windows.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <cstdio>

#include "loopback.h"

namespace norvale::audio {

namespace {

std::string hrText(const char* what, HRESULT hr) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr),
                           0, buf, sizeof buf, nullptr);
  std::string t(buf, n);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  char code[16];
  std::snprintf(code, sizeof code, "%#010lx", static_cast<unsigned long>(hr));
  return std::string(what) + ": " + (t.empty() ? "error" : t) + " (" + code + ")";
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

mixFormat describe(const WAVEFORMATEX* wf) {
  mixFormat f;
  f.rate = wf->nSamplesPerSec;
  f.channels = wf->nChannels;
  f.bitsPerSample = wf->wBitsPerSample;
  WORD tag = wf->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && wf->cbSize >= 22) {
    auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wf);
    if (IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else if (IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
      tag = WAVE_FORMAT_PCM;
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT && f.bitsPerSample == 32)
    f.kind = sampleKind::floating;
  else if (tag == WAVE_FORMAT_PCM && f.bitsPerSample == 16)
    f.kind = sampleKind::integer;
  else
    f.bitsPerSample = 0;
  return f;
}

class wasapiLoopback : public loopbackSource {
 public:
  wasapiLoopback(IAudioClient* client, IAudioCaptureClient* capture, mixFormat fmt, unsigned frameBytes)
      : client_(client), capture_(capture), fmt_(fmt), frameBytes_(frameBytes) {}
  ~wasapiLoopback() override {
    stop();
    release(capture_);
    release(client_);
  }
  mixFormat format() const override { return fmt_; }
  std::string start() override {
    HRESULT hr = client_->Start();
    if (FAILED(hr)) return hrText("IAudioClient::Start", hr);
    started_ = true;
    return "";
  }
  std::string drain(const std::function<void(const captureBuffer&)>& handle) override {
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = capture_->GetNextPacketSize(&next);
      if (FAILED(hr)) return hrText("GetNextPacketSize", hr);
      if (next == 0) return "";
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return hrText("GetBuffer", hr);
      captureBuffer b;
      b.data = data;
      b.frames = frames;
      b.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      handle(b);
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) return hrText("ReleaseBuffer", hr);
    }
  }
  void stop() override {
    if (started_) client_->Stop();
    started_ = false;
  }

 private:
  IAudioClient* client_;
  IAudioCaptureClient* capture_;
  mixFormat fmt_;
  unsigned frameBytes_;
  bool started_ = false;
};

}  // namespace

openResult openDefaultLoopback(const stopSignal& stop) {
  openResult r;
  if (stop.raised()) return r;
  static thread_local bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  (void)comReady;
  IMMDeviceEnumerator* en = nullptr;
  IMMDevice* dev = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* capture = nullptr;
  WAVEFORMATEX* wf = nullptr;
  auto fail = [&](const char* what, HRESULT hr) {
    r.error = hrText(what, hr);
    if (wf) CoTaskMemFree(wf);
    release(capture);
    release(client);
    release(dev);
    release(en);
    return std::move(r);
  };
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&en));
  if (FAILED(hr)) return fail("CoCreateInstance(MMDeviceEnumerator)", hr);
  hr = en->GetDefaultAudioEndpoint(eRender, eConsole, &dev);
  if (FAILED(hr)) return fail("GetDefaultAudioEndpoint", hr);
  hr = dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return fail("IMMDevice::Activate", hr);
  hr = client->GetMixFormat(&wf);
  if (FAILED(hr)) return fail("GetMixFormat", hr);
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 1000000, 0, wf, nullptr);
  if (FAILED(hr)) return fail("IAudioClient::Initialize", hr);
  hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
  if (FAILED(hr)) return fail("GetService(IAudioCaptureClient)", hr);
  mixFormat fmt = describe(wf);
  unsigned frameBytes = wf->nBlockAlign;
  CoTaskMemFree(wf);
  release(dev);
  release(en);
  r.source = std::make_unique<wasapiLoopback>(client, capture, fmt, frameBytes);
  return r;
}

}  // namespace norvale::audio
