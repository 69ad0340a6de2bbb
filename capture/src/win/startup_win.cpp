#include "win/startup_win.h"

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <objbase.h>
#include <roapi.h>

#include <cstdio>

namespace norvale::capture {

namespace {

template <class T>
struct comPtr {
  T* p = nullptr;
  ~comPtr() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

std::string systemText(long hr) {
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr),
                           0, buf, sizeof buf, nullptr);
  std::string t(buf, n);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '.')) t.pop_back();
  return t.empty() ? "unknown error" : t;
}

bool mfStarted = false;

}  // namespace

std::string hresultText(const std::string& what, long hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%#010lx", static_cast<unsigned long>(hr));
  return what + " failed: " + systemText(hr) + " (" + code + ")";
}

void initPlatform() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using setContextFn = BOOL(WINAPI*)(HANDLE);
  if (auto set = user32 ? reinterpret_cast<setContextFn>(
                              reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                        : nullptr)
    set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(hr)) throw std::runtime_error(hresultText("RoInitialize", hr));
  hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  if (FAILED(hr)) throw std::runtime_error(hresultText("MFStartup", hr));
  mfStarted = true;
}

void shutdownPlatform() {
  if (mfStarted) MFShutdown();
  mfStarted = false;
  RoUninitialize();
}

SourceInfo probeDuplication(const DisplayInfo& display) {
  comPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) throw std::runtime_error(hresultText("CreateDXGIFactory1", hr));
  for (UINT a = 0;; a++) {
    comPtr<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(a, adapter.put()) == DXGI_ERROR_NOT_FOUND) break;
    for (UINT o = 0;; o++) {
      comPtr<IDXGIOutput> output;
      if (adapter->EnumOutputs(o, output.put()) == DXGI_ERROR_NOT_FOUND) break;
      DXGI_OUTPUT_DESC desc;
      if (FAILED(output->GetDesc(&desc))) continue;
      if (desc.DesktopCoordinates.left != display.x || desc.DesktopCoordinates.top != display.y) continue;
      comPtr<ID3D11Device> device;
      D3D_FEATURE_LEVEL level;
      hr = D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                             D3D11_SDK_VERSION, device.put(), &level, nullptr);
      if (FAILED(hr)) throw std::runtime_error(hresultText("D3D11CreateDevice", hr));
      comPtr<IDXGIOutput1> output1;
      hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.put()));
      if (FAILED(hr)) throw std::runtime_error(hresultText("IDXGIOutput1", hr));
      comPtr<IDXGIOutputDuplication> dup;
      hr = output1->DuplicateOutput(device.p, dup.put());
      if (FAILED(hr)) throw std::runtime_error(hresultText("DXGI DuplicateOutput", hr));
      DXGI_OUTDUPL_DESC dd;
      dup->GetDesc(&dd);
      return {static_cast<int>(dd.ModeDesc.Width), static_cast<int>(dd.ModeDesc.Height), "DDA"};
    }
  }
  throw std::runtime_error("no DXGI output shows the display at " + std::to_string(display.x) + "," +
                           std::to_string(display.y));
}

unsigned hardwareH264Encoders() {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** found = nullptr;
  UINT32 n = 0;
  HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, &in, &out,
                         &found, &n);
  if (FAILED(hr)) throw std::runtime_error(hresultText("MFTEnumEx", hr));
  for (UINT32 i = 0; i < n; i++) found[i]->Release();
  CoTaskMemFree(found);
  return n;
}

}  // namespace norvale::capture
