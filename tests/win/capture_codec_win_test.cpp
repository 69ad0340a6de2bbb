// The Windows capture's encoder settings as plain logic: the ICodecAPI values of a run's set-up
// for each kind of option and encoder, the keyframe and bitrate controls, the LTR requests, the
// media types of the encoder's streams, and the video processor's descriptions.
#include <windows.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "win/codec_control_win.h"
#include "win/com_ptr_win.h"
#include "win/convert_d3d11_win.h"
#include "win/encoder_mf_win.h"
#include "win/source_dda_win.h"

namespace norvale::capture {
namespace {

std::string nameOf(const GUID& g) {
  static const std::map<std::string, std::string> names = {
      {guidText(CODECAPI_AVEncCommonRateControlMode), "RateControlMode"},
      {guidText(CODECAPI_AVEncCommonMeanBitRate), "MeanBitRate"},
      {guidText(CODECAPI_AVEncCommonMaxBitRate), "MaxBitRate"},
      {guidText(CODECAPI_AVEncCommonBufferSize), "BufferSize"},
      {guidText(CODECAPI_AVEncVideoMaxQP), "MaxQP"},
      {guidText(CODECAPI_AVEncVideoLTRBufferControl), "LTRBufferControl"},
      {guidText(CODECAPI_AVEncVideoMarkLTRFrame), "MarkLTRFrame"},
      {guidText(CODECAPI_AVEncVideoUseLTRFrame), "UseLTRFrame"},
      {guidText(CODECAPI_AVEncVideoMaxNumRefFrame), "MaxNumRefFrame"},
      {guidText(CODECAPI_AVEncMPVGOPSize), "GOPSize"},
      {guidText(CODECAPI_AVLowLatencyMode), "LowLatencyMode"},
      {guidText(CODECAPI_AVEncVideoForceKeyFrame), "ForceKeyFrame"}};
  auto it = names.find(guidText(g));
  return it == names.end() ? guidText(g) : it->second;
}

// Records every value as "Name=value" (booleans "Name=true") and refuses what it is told to.
struct FakePort : CodecPort {
  std::vector<std::string> calls;
  std::set<std::string> refused;  // "Name=value" or "Name" for every value
  std::set<std::string> unsupported;

  HRESULT take(const std::string& name, const std::string& value) {
    std::string call = name + "=" + value;
    calls.push_back(call);
    return refused.count(call) || refused.count(name) ? E_INVALIDARG : S_OK;
  }
  HRESULT setU32(const GUID& c, std::uint32_t v) override { return take(nameOf(c), std::to_string(v)); }
  HRESULT setBool(const GUID& c, bool v) override { return take(nameOf(c), v ? "true" : "false"); }
  HRESULT isSupported(const GUID& c) override { return unsupported.count(nameOf(c)) ? E_NOTIMPL : S_OK; }
};

struct Logged {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
  int countPrefix(const std::string& p) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(p, 0) == 0;
    return n;
  }
};

struct SetupCase {
  const char* name;
  CaptureOptions options;
  std::set<std::string> refused;
  std::vector<std::string> calls;  // every value set, in order
  std::vector<std::string> lines;  // lines that must be among the logged ones
  bool ltrActive;
};

CaptureOptions opts(void (*edit)(CaptureOptions&)) {
  CaptureOptions o;
  edit(o);
  return o;
}

TEST(WinCaptureCodec, SetUpValuesFollowTheOptionsAndWhatTheEncoderTakes) {
  const std::string rc = guidText(CODECAPI_AVEncCommonRateControlMode);
  const SetupCase cases[] = {
      {"defaults: low-delay VBR, twice the mean as peak, one second of buffer, 30 s GOP",
       CaptureOptions{},
       {},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000000", "MaxQP=42",
        "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {"rate control mode 4", "rate limits mean=16000000 peak=32000000 vbv=2000000 (peak-max 0, vbv-ms 1000)",
        "[ltr-probe] LTRBufferControl: supported", "LTR recovery on (2 slots)"},
       true},
      {"an encoder that takes only CBR: three refusals, mode 0, no quality cap",
       CaptureOptions{},
       {"RateControlMode=4", "RateControlMode=1", "RateControlMode=2"},
       {"RateControlMode=4", "RateControlMode=1", "RateControlMode=2", "RateControlMode=0", "MeanBitRate=16000000",
        "MaxBitRate=32000000", "BufferSize=2000000", "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {"rate control mode 0"},
       true},
      {"no mode taken at all counts as constant rate",
       CaptureOptions{},
       {"RateControlMode"},
       {"RateControlMode=4", "RateControlMode=1", "RateControlMode=2", "RateControlMode=0", "MeanBitRate=16000000",
        "MaxBitRate=32000000", "BufferSize=2000000", "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {},
       true},
      {"--rc VBR in capitals is constant bit rate",
       opts([](CaptureOptions& o) { o.rateControl = "VBR"; }),
       {},
       {"RateControlMode=0", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000000",
        "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {"rate control mode 0"},
       true},
      {"a peak bound above twice the mean changes nothing; a buffer of 0 ms counts as 1 ms",
       opts([](CaptureOptions& o) {
         o.peakMax = 43200000;
         o.vbvMs = 0;
       }),
       {},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000", "MaxQP=42",
        "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {"rate limits mean=16000000 peak=32000000 vbv=2000 (peak-max 43200000, vbv-ms 0)"},
       true},
      {"a peak bound below the mean gives the mean",
       opts([](CaptureOptions& o) { o.peakMax = 10000000; }),
       {},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=16000000", "BufferSize=2000000", "MaxQP=42",
        "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {},
       true},
      {"--ltr false sets no LTR buffer and says nothing of it",
       opts([](CaptureOptions& o) { o.ltr = false; }),
       {},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000000", "MaxQP=42",
        "GOPSize=900", "LowLatencyMode=true"},
       {},
       false},
      {"an encoder without LTR: recovery unavailable, set-up goes on",
       CaptureOptions{},
       {"LTRBufferControl"},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000000", "MaxQP=42",
        "LTRBufferControl=65538", "GOPSize=900", "LowLatencyMode=true"},
       {"LTR recovery unavailable"},
       false},
      {"240 fps: a GOP of 7200 pictures",
       opts([](CaptureOptions& o) { o.fps = 240; }),
       {},
       {"RateControlMode=4", "MeanBitRate=16000000", "MaxBitRate=32000000", "BufferSize=2000000", "MaxQP=42",
        "LTRBufferControl=65538", "GOPSize=7200", "LowLatencyMode=true"},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    port.refused = c.refused;
    Logged log;
    CodecControl control(&port, c.options, log.fn());
    control.configure();
    EXPECT_EQ(port.calls, c.calls);
    for (const auto& l : c.lines) EXPECT_TRUE(log.has(l)) << l << "\n" << ::testing::PrintToString(log.lines);
    EXPECT_EQ(control.ltrActive(), c.ltrActive);
    EXPECT_EQ(log.countPrefix("ICodecAPI set "),
              static_cast<int>(std::count_if(c.calls.begin(), c.calls.end(), [&](auto& s) {
                return c.refused.count(s) || c.refused.count(s.substr(0, s.find('=')));
              })));
  }
}

TEST(WinCaptureCodec, RefusalsAndProbeResultsAreReportedInTheirFormats) {
  FakePort port;
  port.refused = {"RateControlMode=4", "LowLatencyMode"};
  port.unsupported = {"UseLTRFrame"};
  Logged log;
  CodecControl control(&port, CaptureOptions{}, log.fn());
  control.configure();
  int refusalOf4 = 0, refusalOfLatency = 0;
  for (const auto& l : log.lines) {
    refusalOf4 += l.rfind("ICodecAPI set 1C0608E9-370C-4710-8A58-CB6181C42423=4 failed: ", 0) == 0 &&
                  l.find("(0x80070057)") != std::string::npos;
    refusalOfLatency += l.rfind("ICodecAPI set 9C27891A-ED7A-40E1-88E8-B22727A024EE=true failed: ", 0) == 0;
  }
  EXPECT_EQ(refusalOf4, 1) << ::testing::PrintToString(log.lines);
  EXPECT_EQ(refusalOfLatency, 1) << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(log.has("[ltr-probe] UseLTRFrame: not supported (hr=0x80004001)"));
  EXPECT_TRUE(log.has("[ltr-probe] MarkLTRFrame: supported"));
  EXPECT_TRUE(log.has("rate control mode 1"));
}

TEST(WinCaptureCodec, ForcedKeyframeFindsTheFormTheEncoderTakesOnce) {
  struct Case {
    const char* name;
    std::set<std::string> refused;
    std::vector<std::string> calls;  // after three requests
    KeyFrameMode mode;
    int rejectLines;
  } cases[] = {
      {"a 32-bit value", {}, {"ForceKeyFrame=1", "ForceKeyFrame=1", "ForceKeyFrame=1"}, KeyFrameMode::Value, 0},
      {"a boolean",
       {"ForceKeyFrame=1"},
       {"ForceKeyFrame=1", "ForceKeyFrame=true", "ForceKeyFrame=true", "ForceKeyFrame=true"},
       KeyFrameMode::Boolean,
       0},
      {"neither: told once, never asked again",
       {"ForceKeyFrame"},
       {"ForceKeyFrame=1", "ForceKeyFrame=true"},
       KeyFrameMode::Rejected,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    port.refused = c.refused;
    Logged log;
    CodecControl control(&port, CaptureOptions{}, log.fn());
    for (int i = 0; i < 3; ++i) control.requestKeyframe();
    EXPECT_EQ(port.calls, c.calls);
    EXPECT_EQ(control.keyFrameMode(), c.mode);
    EXPECT_EQ(log.countPrefix("encoder rejects ForceKeyFrame; relying on 2s GOP"), c.rejectLines);
  }
}

TEST(WinCaptureCodec, BitrateChangesRaiseButNeverLowerPeakAndBuffer) {
  FakePort port;
  Logged log;
  CodecControl control(&port, CaptureOptions{}, log.fn());
  control.configure();
  port.calls.clear();
  control.changeBitrate(8000000);  // below the peak of 32M: the mean alone
  EXPECT_EQ(port.calls, (std::vector<std::string>{"MeanBitRate=8000000"}));
  EXPECT_EQ(control.targetBitrate(), 8000000u);
  EXPECT_EQ(control.currentPeak(), 32000000u);
  port.calls.clear();
  control.changeBitrate(40000000);  // above it: peak and buffer first
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{"MaxBitRate=80000000", "BufferSize=5000000", "MeanBitRate=40000000"}));
  EXPECT_EQ(control.currentPeak(), 80000000u);
  EXPECT_TRUE(log.has("bitrate → 8000000 bps"));
  EXPECT_TRUE(log.has("bitrate → 40000000 bps"));
}

TEST(WinCaptureCodec, LtrRequestsNameTheSlot) {
  FakePort port;
  Logged log;
  CodecControl control(&port, CaptureOptions{}, log.fn());
  EXPECT_TRUE(control.useLtr(0));
  EXPECT_TRUE(control.useLtr(1));
  EXPECT_TRUE(control.markLtr(1));
  EXPECT_EQ(port.calls, (std::vector<std::string>{"UseLTRFrame=65537", "UseLTRFrame=65538", "MarkLTRFrame=1"}));
  port.refused = {"UseLTRFrame"};
  EXPECT_FALSE(control.useLtr(0));
}

TEST(WinCaptureCodec, WithoutACodecInterfaceOnlyTheTargetChanges) {
  Logged log;
  CodecControl control(nullptr, CaptureOptions{}, log.fn());
  control.configure();
  control.requestKeyframe();
  EXPECT_FALSE(control.useLtr(0));
  EXPECT_FALSE(control.markLtr(0));
  EXPECT_FALSE(control.ltrActive());
  control.changeBitrate(5000000);
  EXPECT_EQ(control.targetBitrate(), 5000000u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"bitrate → 5000000 bps"}));
}

TEST(WinCaptureCodec, SampleTimingAndPollTimeout) {
  EXPECT_EQ(sampleDuration(30), 333333);
  EXPECT_EQ(sampleDuration(60), 166666);
  EXPECT_EQ(sampleDuration(1), 10000000);
  EXPECT_EQ(acquireTimeoutMs(30), 15u);
  EXPECT_EQ(acquireTimeoutMs(120), 8u);
  EXPECT_EQ(acquireTimeoutMs(240), 4u);
}

// The two media types, set on a real Media Foundation type and read back.
TEST(WinCaptureCodec, MediaTypesCarryFormatSizeRateAndProfile) {
  ASSERT_HRESULT_SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_FULL));
  {
    comPtr<IMFMediaType> out, in;
    ASSERT_HRESULT_SUCCEEDED(MFCreateMediaType(out.put()));
    ASSERT_HRESULT_SUCCEEDED(MFCreateMediaType(in.put()));
    ASSERT_HRESULT_SUCCEEDED(applyTypeAttributes(out.get(), outputTypeAttributes(16000000, 60, Size{1920, 1080})));
    ASSERT_HRESULT_SUCCEEDED(applyTypeAttributes(in.get(), inputTypeAttributes(60, Size{1920, 1080})));
    GUID g;
    UINT32 v = 0;
    UINT64 u = 0;
    ASSERT_HRESULT_SUCCEEDED(out->GetGUID(MF_MT_MAJOR_TYPE, &g));
    EXPECT_TRUE(IsEqualGUID(g, MFMediaType_Video));
    ASSERT_HRESULT_SUCCEEDED(out->GetGUID(MF_MT_SUBTYPE, &g));
    EXPECT_TRUE(IsEqualGUID(g, MFVideoFormat_H264));
    ASSERT_HRESULT_SUCCEEDED(in->GetGUID(MF_MT_SUBTYPE, &g));
    EXPECT_TRUE(IsEqualGUID(g, MFVideoFormat_NV12));
    ASSERT_HRESULT_SUCCEEDED(out->GetUINT32(MF_MT_AVG_BITRATE, &v));
    EXPECT_EQ(v, 16000000u);
    ASSERT_HRESULT_SUCCEEDED(out->GetUINT32(MF_MT_MPEG2_PROFILE, &v));
    EXPECT_EQ(v, 77u);
    for (IMFMediaType* t : {out.get(), in.get()}) {
      ASSERT_HRESULT_SUCCEEDED(t->GetUINT64(MF_MT_FRAME_SIZE, &u));
      EXPECT_EQ(u, (UINT64{1920} << 32) | 1080);
      ASSERT_HRESULT_SUCCEEDED(t->GetUINT64(MF_MT_FRAME_RATE, &u));
      EXPECT_EQ(u, (UINT64{60} << 32) | 1);
      ASSERT_HRESULT_SUCCEEDED(t->GetUINT32(MF_MT_INTERLACE_MODE, &v));
      EXPECT_EQ(v, static_cast<UINT32>(MFVideoInterlace_Progressive));
    }
    EXPECT_EQ(in->GetUINT32(MF_MT_AVG_BITRATE, &v), MF_E_ATTRIBUTENOTFOUND);
  }
  MFShutdown();
}

TEST(WinCaptureCodec, VideoProcessorWorksAtConstantRatesFromSourceToOutputSize) {
  auto c = processorContent(Size{2560, 1440}, Size{1920, 1080});
  EXPECT_EQ(c.InputFrameFormat, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
  EXPECT_EQ(c.InputWidth, 2560u);
  EXPECT_EQ(c.InputHeight, 1440u);
  EXPECT_EQ(c.OutputWidth, 1920u);
  EXPECT_EQ(c.OutputHeight, 1080u);
  EXPECT_EQ(c.InputFrameRate.Numerator, 60u);
  EXPECT_EQ(c.OutputFrameRate.Denominator, 1u);
  EXPECT_EQ(c.Usage, D3D11_VIDEO_USAGE_PLAYBACK_NORMAL);
  auto t = ringTextureDesc(Size{1364, 766});
  EXPECT_EQ(t.Format, DXGI_FORMAT_NV12);
  EXPECT_EQ(t.Width, 1364u);
  EXPECT_EQ(t.Height, 766u);
  EXPECT_EQ(t.BindFlags, static_cast<UINT>(D3D11_BIND_RENDER_TARGET));
  EXPECT_EQ(t.Usage, D3D11_USAGE_DEFAULT);
}

TEST(WinCaptureCodec, LtrFrameInfoAttributeIsTheDocumentedOne) {
  EXPECT_EQ(guidText(kLongTermReferenceFrameInfo), "9154733F-E1BD-41BF-81D3-FCD918F71332");
  EXPECT_EQ(guidText(CODECAPI_AVEncVideoLTRBufferControl), "A4A0E93D-4CBC-444C-89F4-826D310E92A7");
}

}  // namespace
}  // namespace norvale::capture
