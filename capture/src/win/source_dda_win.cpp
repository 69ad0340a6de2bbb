#include "win/source_dda_win.h"

#include <d3d10.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "win/displays_win.h"
#include "win/startup_win.h"

namespace norvale::capture {

D3D11_TEXTURE2D_DESC renderTargetDesc(unsigned width, unsigned height, DXGI_FORMAT format) {
  D3D11_TEXTURE2D_DESC d = {};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_RENDER_TARGET;
  return d;
}

namespace {

std::string sizeText(unsigned w, unsigned h) { return std::to_string(w) + "x" + std::to_string(h); }

// The input desktop of the latest successful attach; the thread keeps using it.
HDESK attachedDesktop = nullptr;

comPtr<ID3D11Texture2D> makeCopyTexture(ID3D11Device* device, unsigned w, unsigned h) {
  D3D11_TEXTURE2D_DESC d = renderTargetDesc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
  comPtr<ID3D11Texture2D> t;
  HRESULT hr = device->CreateTexture2D(&d, nullptr, t.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateTexture2D (copy texture)", hr));
  return t;
}

}  // namespace

CaptureDevice createCaptureDevice() {
  CaptureDevice d;
  D3D_FEATURE_LEVEL level;
  HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                                 D3D11_SDK_VERSION, d.device.put(), &level, d.context.put());
  if (FAILED(hr)) throw std::runtime_error(hresultText("D3D11CreateDevice", hr));
  if (auto mt = d.device.as<ID3D10Multithread>()) mt->SetMultithreadProtected(TRUE);
  return d;
}

void attachInputDesktop(const LogFn& log) {
  HDESK desk = OpenInputDesktop(0, FALSE, 0x1FF);
  if (!desk) {
    log("OpenInputDesktop failed: " + lastErrorText(GetLastError()));
    return;
  }
  if (!SetThreadDesktop(desk)) {
    log("SetThreadDesktop(input) failed: " + lastErrorText(GetLastError()));
    CloseDesktop(desk);
    return;
  }
  if (attachedDesktop) CloseDesktop(attachedDesktop);
  attachedDesktop = desk;
}

unsigned acquireTimeoutMs(unsigned fps) { return std::min(15u, 1000u / std::max(fps, 1u)); }

DdaSource::DdaSource(const CaptureDevice& device, unsigned display, unsigned timeoutMs, LogFn log)
    : device_(device), display_(display), timeoutMs_(timeoutMs), log_(std::move(log)) {}

std::unique_ptr<DdaSource> DdaSource::open(const CaptureDevice& device, const CaptureOptions& options, LogFn log) {
  std::unique_ptr<DdaSource> s(new DdaSource(device, options.display, acquireTimeoutMs(options.fps), log));
  attachInputDesktop(log);

  // Which adapters and outputs there are: the first thing to know when duplication fails.
  if (auto dxgi = device.device.as<IDXGIDevice>()) {
    comPtr<IDXGIAdapter> adapter;
    comPtr<IDXGIFactory1> factory;
    if (SUCCEEDED(dxgi->GetAdapter(adapter.put())) &&
        SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory1), factory.putVoid()))) {
      for (UINT i = 0;; ++i) {
        comPtr<IDXGIAdapter1> a;
        if (FAILED(factory->EnumAdapters1(i, a.put()))) break;
        DXGI_ADAPTER_DESC1 ad;
        if (FAILED(a->GetDesc1(&ad))) break;
        log("dxgi adapter[" + std::to_string(i) + "] " + utf8Of(ad.Description));
        for (UINT j = 0;; ++j) {
          comPtr<IDXGIOutput> o;
          if (FAILED(a->EnumOutputs(j, o.put()))) break;
          DXGI_OUTPUT_DESC od;
          if (FAILED(o->GetDesc(&od))) break;
          log("  output[" + std::to_string(j) + "] " + utf8Of(od.DeviceName) +
              " attached=" + (od.AttachedToDesktop ? "true" : "false"));
        }
      }
    }
  }

  std::string error;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto d = s->duplicateOutput(&error)) {
      s->dup_ = std::move(d->dup);
      s->width_ = d->width;
      s->height_ = d->height;
      s->copy_ = makeCopyTexture(device.device.get(), d->width, d->height);
      s->blind_ = false;
      return s;
    }
    if (attempt % 5 == 0) log("DDA DuplicateOutput retry " + std::to_string(attempt) + ": " + error);
    if (attempt == 4) log("[capture-state] blind");
    attachInputDesktop(log);
    Sleep(250);
  }
  throw std::runtime_error(error.empty() ? "DuplicateOutput failed" : error);
}

std::optional<DdaSource::Duplication> DdaSource::duplicateOutput(std::string* error) {
  auto dxgi = device_.device.as<IDXGIDevice>();
  comPtr<IDXGIAdapter> adapter;
  HRESULT hr = dxgi ? dxgi->GetAdapter(adapter.put()) : E_NOINTERFACE;
  if (FAILED(hr)) {
    *error = hresultText("IDXGIDevice::GetAdapter", hr);
    return std::nullopt;
  }
  comPtr<IDXGIOutput> output;
  std::vector<WinMonitor> monitors = windowsMonitorList();
  if (display_ < monitors.size()) {
    for (UINT i = 0;; ++i) {
      comPtr<IDXGIOutput> o;
      if (FAILED(adapter->EnumOutputs(i, o.put()))) break;
      DXGI_OUTPUT_DESC od;
      if (SUCCEEDED(o->GetDesc(&od)) && od.Monitor == monitors[display_].handle) {
        output = o;
        break;
      }
    }
  }
  if (!output && FAILED(adapter->EnumOutputs(display_, output.put())) &&
      FAILED(adapter->EnumOutputs(0, output.put()))) {
    *error = "the adapter has no output to duplicate";
    return std::nullopt;
  }
  DXGI_OUTPUT_DESC od;
  hr = output->GetDesc(&od);
  if (FAILED(hr)) {
    *error = hresultText("IDXGIOutput::GetDesc", hr);
    return std::nullopt;
  }
  Duplication d;
  d.width = static_cast<unsigned>(std::max<LONG>(od.DesktopCoordinates.right - od.DesktopCoordinates.left, 0));
  d.height = static_cast<unsigned>(std::max<LONG>(od.DesktopCoordinates.bottom - od.DesktopCoordinates.top, 0));
  auto output1 = output.as<IDXGIOutput1>(&hr);
  if (!output1) {
    *error = hresultText("IDXGIOutput1", hr);
    return std::nullopt;
  }
  hr = output1->DuplicateOutput(device_.device.get(), d.dup.put());
  if (FAILED(hr)) {
    *error = hresultText("DXGI DuplicateOutput", hr);
    return std::nullopt;
  }
  log_("[diag] DDA duplicating output " + std::to_string(display_) + " " + sizeText(d.width, d.height));
  return d;
}

void DdaSource::setBlind(bool blind) {
  if (blind_ == blind) return;
  blind_ = blind;
  log_(std::string("[capture-state] ") + (blind ? "blind" : "live"));
}

bool DdaSource::rebuild() {
  attachInputDesktop(log_);
  std::string error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto d = duplicateOutput(&error)) {
      if ((d->width != width_ || d->height != height_) && !sizeChange_)
        sizeChange_ = "DDA output size changed " + sizeText(width_, height_) + "→" + sizeText(d->width, d->height);
      dup_ = std::move(d->dup);
      setBlind(false);
      return true;
    }
    if (attempt + 1 >= 5) setBlind(true);
    Sleep(100);
  }
  return false;
}

bool DdaSource::poll() {
  if (!dup_ && !rebuild()) return false;
  DXGI_OUTDUPL_FRAME_INFO info = {};
  comPtr<IDXGIResource> resource;
  HRESULT hr = dup_->AcquireNextFrame(timeoutMs_, &info, resource.put());
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return false;
  if (hr == DXGI_ERROR_ACCESS_LOST) {
    log_("[diag] DDA access lost (桌面切换/desktop switch) — 重建 duplication");
    dup_.reset();
    rebuild();
    return false;
  }
  if (FAILED(hr)) {
    log_("DDA AcquireNextFrame error " + hresultDescription(hr));
    dup_.reset();
    return false;
  }
  bool isNew = false;
  if (auto frame = resource.as<ID3D11Texture2D>()) {
    D3D11_TEXTURE2D_DESC d;
    frame->GetDesc(&d);
    if (d.Width != width_ || d.Height != height_) {
      if (!sizeChange_)
        sizeChange_ = "DDA frame size changed " + sizeText(width_, height_) + "→" + sizeText(d.Width, d.Height);
    } else {
      device_.context->CopyResource(copy_.get(), frame.get());
      // A frame with only a pointer update carries no new picture.
      isNew = info.LastPresentTime.QuadPart != 0;
    }
  }
  dup_->ReleaseFrame();
  return isNew;
}

}  // namespace norvale::capture
