// The GPU parts of the Windows capture where the machine has them: the Direct3D 11 device and
// the video processor's BGRA → NV12 conversion with scaling, read back from the GPU. Under wine
// the device exists but the video processor does not: the converter then fails with the
// interface's name and HRESULT, which is what a run reports as its fatal error.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "win/convert_d3d11_win.h"
#include "win/source_dda_win.h"

namespace norvale::capture {
namespace {

comPtr<ID3D11Texture2D> solidBgra(ID3D11Device* device, unsigned w, unsigned h, std::uint32_t bgra) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h, bgra);
  D3D11_TEXTURE2D_DESC d = {};
  d.Width = w;
  d.Height = h;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.SampleDesc.Count = 1;
  d.Usage = D3D11_USAGE_DEFAULT;
  d.BindFlags = D3D11_BIND_RENDER_TARGET;
  D3D11_SUBRESOURCE_DATA data = {pixels.data(), w * 4, 0};
  comPtr<ID3D11Texture2D> t;
  EXPECT_HRESULT_SUCCEEDED(device->CreateTexture2D(&d, &data, t.put()));
  return t;
}

TEST(WinCaptureGpu, VideoProcessorScalesAndConvertsOrSaysWhatIsMissing) {
  CaptureDevice device;
  try {
    device = createCaptureDevice();
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no Direct3D 11 device: " << e.what();
  }
  const Size source{640, 360}, output{320, 180};
  std::unique_ptr<VideoProcessorConverter> converter;
  try {
    converter = VideoProcessorConverter::create(device, source, output);
  } catch (const std::exception& e) {
    std::string what = e.what();
    EXPECT_TRUE(what.rfind("ID3D11VideoDevice failed: ", 0) == 0 || what.find(" failed: ") != std::string::npos)
        << what;
    EXPECT_NE(what.find("(0x8"), std::string::npos) << what;
    std::printf("no video processor here: %s\n", what.c_str());
    return;
  }
  // White in, white out: Y at the top of its range, U and V in the middle, in every slot used.
  auto white = solidBgra(device.device.get(), source.width, source.height, 0xFFFFFFFFu);
  for (unsigned slot : {0u, 7u}) {
    ID3D11Texture2D* nv12 = converter->convert(white.get(), slot);
    D3D11_TEXTURE2D_DESC d;
    nv12->GetDesc(&d);
    EXPECT_EQ(d.Width, output.width);
    EXPECT_EQ(d.Height, output.height);
    d.Usage = D3D11_USAGE_STAGING;
    d.BindFlags = 0;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    comPtr<ID3D11Texture2D> staging;
    ASSERT_HRESULT_SUCCEEDED(device.device->CreateTexture2D(&d, nullptr, staging.put()));
    device.context->CopyResource(staging.get(), nv12);
    D3D11_MAPPED_SUBRESOURCE m;
    ASSERT_HRESULT_SUCCEEDED(device.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m));
    const auto* bytes = static_cast<const std::uint8_t*>(m.pData);
    const std::uint8_t y = bytes[m.RowPitch * (output.height / 2) + output.width / 2];
    const std::uint8_t* uv = bytes + m.RowPitch * output.height;
    EXPECT_GE(y, 230) << "slot " << slot;
    EXPECT_NEAR(uv[0], 128, 4) << "slot " << slot;
    EXPECT_NEAR(uv[1], 128, 4) << "slot " << slot;
    device.context->Unmap(staging.get(), 0);
  }
}

}  // namespace
}  // namespace norvale::capture
