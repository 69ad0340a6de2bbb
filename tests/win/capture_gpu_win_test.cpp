// The GPU parts of the Windows capture where the machine has them: the Direct3D 11 device and
// the video processor's BGRA → NV12 conversion with scaling, read back from the GPU. Under wine
// the device exists but the video processor does not: the converter then fails with the
// interface's name and HRESULT, which is what a run reports as its fatal error.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <mfapi.h>

#include "annexb.h"
#include "win/convert_d3d11_win.h"
#include "win/encoder_mf_win.h"
#include "win/loop_win.h"
#include "win/source_dda_win.h"

namespace norvale::capture {
namespace {

comPtr<ID3D11Texture2D> solidBgra(ID3D11Device* device, unsigned w, unsigned h, std::uint32_t bgra) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h, bgra);
  D3D11_TEXTURE2D_DESC d = renderTargetDesc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM);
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

// A source that always shows the same picture, and an encoder that asks to stop after a few
// access units: one short real run of the loop.
struct StillSource : TextureSource {
  comPtr<ID3D11Texture2D> picture;
  bool poll() override { return true; }
  std::optional<std::string> sizeChange() const override { return std::nullopt; }
  ID3D11Texture2D* texture() override { return picture.get(); }
  void close() override {}
};

struct StopAfter : AsyncEncoder {
  AsyncEncoder& inner;
  ControlState& control;
  int left;
  StopAfter(AsyncEncoder& e, ControlState& c, int n) : inner(e), control(c), left(n) {}
  EncoderEvent nextEvent() override { return inner.nextEvent(); }
  void requestKeyframe() override { inner.requestKeyframe(); }
  void changeBitrate(std::uint32_t bps) override { inner.changeBitrate(bps); }
  std::uint32_t targetBitrate() const override { return inner.targetBitrate(); }
  bool ltrActive() const override { return inner.ltrActive(); }
  bool useLtr(int slot) override { return inner.useLtr(slot); }
  bool markLtr(int slot) override { return inner.markLtr(slot); }
  void submit(ID3D11Texture2D* p, std::uint64_t n) override { inner.submit(p, n); }
  std::optional<EncoderOutput> takeOutput() override {
    auto o = inner.takeOutput();
    if (o && --left <= 0) control.stopRequested.store(true);
    return o;
  }
  void endStreaming() override { inner.endStreaming(); }
};

// Where the machine has a hardware H.264 encoder transform, ten pictures come out as an Annex-B
// stream that starts with parameter sets and a keyframe; elsewhere (wine) the encoder's absence
// is the run's fatal error.
TEST(WinCaptureGpu, HardwareEncoderStreamsOrSaysThereIsNone) {
  ASSERT_HRESULT_SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL));
  {
    CaptureDevice device;
    try {
      device = createCaptureDevice();
    } catch (const std::exception& e) {
      MFShutdown();
      GTEST_SKIP() << "no Direct3D 11 device: " << e.what();
    }
    const Size size{640, 360};
    std::vector<std::string> lines;
    LogFn log = [&](std::string_view l) { lines.emplace_back(l); };
    CaptureOptions options;
    options.idleSkip = false;
    options.bitrate = 2000000;
    std::unique_ptr<MfEncoder> encoder;
    std::unique_ptr<VideoProcessorConverter> converter;
    try {
      encoder = MfEncoder::create(device, options, size, log);
      converter = VideoProcessorConverter::create(device, size, size);
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (!encoder) {
        EXPECT_EQ(what, "no hardware H.264 encoder MFT found (use --capture ffmpeg instead)");
      }
      std::printf("no hardware encoding here: %s\n", what.c_str());
    }
    if (encoder && converter) {
      StillSource source;
      source.picture = solidBgra(device.device.get(), size.width, size.height, 0xFF3060A0u);
      ControlState control;
      StopAfter stopping(*encoder, control, 10);
      std::vector<std::uint8_t> out;
      AnnexBWriter writer([&](std::span<const std::uint8_t> b) {
        out.insert(out.end(), b.begin(), b.end());
        return true;
      });
      SteadyLoopClock clock;
      EventLoop loop(source, *converter, stopping, control, writer, clock, options, log);
      encoder->startStreaming();
      EXPECT_EQ(loop.run(), 0);
      std::vector<int> types;
      forEachNal(out, [&](const NalUnit& n) { types.push_back(out[n.payload] & 0x1F); });
      int delimiters = 0;
      for (int t : types) delimiters += t == 9;
      EXPECT_EQ(delimiters, 10) << ::testing::PrintToString(lines);
      // Parameter sets first (after an LTR metadata SEI, if any): no delimiter starts the stream.
      auto first = std::find_if(types.begin(), types.end(), [](int t) { return t != 6; });
      ASSERT_NE(first, types.end());
      EXPECT_EQ(*first, 7);
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    }
    encoder.reset();
  }
  MFShutdown();
}

}  // namespace
}  // namespace norvale::capture
