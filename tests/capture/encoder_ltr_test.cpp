// The real converter and OpenH264 encoder behind the encoding loop, without a
// display: keyframes, long-term reference marks, acknowledgements and loss
// recovery, checked with the OpenH264 decoder and ffmpeg.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstring>

#include "convert_libyuv.h"
#include "encode_loop.h"
#include "encoder_openh264.h"
#include "h264_syntax.h"
#include "test_streams.h"

using namespace norvale::capture;
using namespace norvale::capture::test;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 320, kH = 240;

class InstantClock : public LoopClock {
public:
    time_point t = time_point{} + 1000s;
    time_point now() override { return t; }
    void sleepUntil(time_point until) override { t = std::max(t, until); }
};

// A picture that moves every poll.
class MovingSource : public CaptureSource {
public:
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(kW * kH * 4);
    int count = 0;
    bool poll() override {
        const int frame = ++count;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                std::uint8_t* p = &pixels[(y * kW + x) * 4];
                p[0] = static_cast<std::uint8_t>(x + frame * 3);
                p[1] = static_cast<std::uint8_t>(y * 2 + ((x / 16 + frame) % 7) * 20);
                p[2] = static_cast<std::uint8_t>((x ^ y) + frame);
                p[3] = 255;
            }
        return true;
    }
    std::optional<std::string> sizeChange() const override { return std::nullopt; }
    BgraFrame frame() override { return {pixels.data(), kW * 4, kW, kH, std::nullopt}; }
    void close() override {}
};

struct Run {
    std::vector<Bytes> units;
    std::vector<std::string> meta;
};

// Runs the loop for `pictures` pictures; `host` sees every unit as written and may steer.
Run encode(const CaptureOptions& options, int pictures,
           const std::function<void(std::size_t, const std::string&, ControlState&)>& host) {
    Run run;
    ControlState control;
    MovingSource source;
    auto converter = makeLibyuvConverter({kW, kH}, {kW, kH});
    auto encoder = makeOpenH264Encoder(options, {kW, kH});
    AnnexBWriter writer([&](std::span<const std::uint8_t> b) {
        run.units.emplace_back(b.begin(), b.end());
        run.meta.push_back(ltrMetadata(run.units.back()));
        host(run.units.size() - 1, run.meta.back(), control);
        if (static_cast<int>(run.units.size()) >= pictures) control.stopRequested = true;
        return true;
    });
    InstantClock clock;
    CaptureOptions o = options;
    o.idleSkip = false;
    EncodeLoop loop(source, *converter, *encoder, control, writer, clock, o);
    EXPECT_EQ(loop.run(), 0);
    return run;
}

bool isIdr(const Bytes& au) {
    auto t = nalTypes(au);
    return std::find(t.begin(), t.end(), 5) != t.end();
}

std::uint32_t idOf(const std::string& meta) {
    auto p = meta.find("ltr=");
    return p == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(meta.substr(p + 4)));
}

struct DecodeResult {
    std::vector<int> states;       // DECODING_STATE per unit
    std::vector<int> ltrMarked;    // DECODER_OPTION_LTR_MARKING_FLAG per unit
    std::vector<int> ltrFrameNum;  // DECODER_OPTION_LTR_MARKED_FRAME_NUM per unit
    int pictures = 0;
};

DecodeResult decodeWithOpenH264(const std::vector<Bytes>& units) {
    DecodeResult r;
    ISVCDecoder* dec = nullptr;
    EXPECT_EQ(WelsCreateDecoder(&dec), 0);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    EXPECT_EQ(dec->Initialize(&param), 0);
    for (const auto& au : units) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        int st = dec->DecodeFrame2(au.data(), static_cast<int>(au.size()), planes, &info);
        int flag = 0, num = -1;
        dec->GetOption(DECODER_OPTION_LTR_MARKING_FLAG, &flag);
        dec->GetOption(DECODER_OPTION_LTR_MARKED_FRAME_NUM, &num);
        if (info.iBufferStatus != 1) st |= dec->DecodeFrame2(nullptr, 0, planes, &info);
        r.states.push_back(st);
        if (info.iBufferStatus == 1) ++r.pictures;
        r.ltrMarked.push_back(flag);
        r.ltrFrameNum.push_back(num);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return r;
}

// ffmpeg's verdict on a stream: its error output (empty when clean) and the frame count.
std::pair<std::string, int> decodeWithFfmpeg(const std::vector<Bytes>& units, const std::string& name) {
    Bytes all;
    for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
    all.resize(all.size() - 6);  // the closing delimiter of the last unit would open an empty one
    std::string path = std::string(NORVALE_TEST_TMP) + "/" + name + ".h264";
    writeFile(path, all);
    std::string errors, frames;
    runCommand("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null -", &errors);
    runCommand("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
               "-of csv=p=0 " + path, &frames);
    int count = -1, w = 0, h = 0;
    std::sscanf(frames.c_str(), "%d,%d,%d", &w, &h, &count);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    return {errors, count};
}

bool haveFfmpeg() { return runCommand("command -v ffmpeg ffprobe", nullptr) == 0; }

TEST(EncoderLtr, MarksAcknowledgementsAndLossRecovery) {
    CaptureOptions options;
    options.fps = 30;
    options.bitrate = 2000000;
    std::size_t refreshAsked = 0;
    auto run = encode(options, 150, [&](std::size_t i, const std::string& meta, ControlState& c) {
        if (!meta.empty() && meta.find("ltr=") != std::string::npos)
            applyCommand("ltr-ack " + std::to_string(idOf(meta)), c);  // every device holds it
        if (i == 119) {
            applyCommand("ltr-refresh", c);
            refreshAsked = i;
        }
    });
    ASSERT_EQ(run.units.size(), 150u);
    ASSERT_TRUE(isIdr(run.units[0]));
    EXPECT_EQ(run.meta[0].rfind("ltr=", 0), 0u) << "the first IDR is stored as long-term frame";

    // Marks: about one per second of pictures after the first second, each confirmed by the decoder.
    std::vector<std::size_t> marks;
    for (std::size_t i = 1; i < run.units.size(); ++i)
        if (run.meta[i].find("ltr=") != std::string::npos) marks.push_back(i);
    ASSERT_GE(marks.size(), 2u) << "no long-term marks after the IDR";
    EXPECT_GT(marks[0], 30u) << "no mark in the first second";
    for (std::size_t k = 1; k < marks.size(); ++k) EXPECT_EQ(idOf(run.meta[marks[k]]), idOf(run.meta[marks[k - 1]]) + 1);

    auto full = decodeWithOpenH264(run.units);
    H264Analyzer analyzer;
    for (std::size_t i = 0; i < run.units.size(); ++i) {
        EXPECT_EQ(full.states[i], 0) << "unit " << i;
        auto usage = analyzer.analyze(run.units[i]);
        ASSERT_TRUE(usage) << "unit " << i;
        bool marked = run.meta[i].find("ltr=") != std::string::npos;
        if (i > 0) {
            EXPECT_EQ(full.ltrMarked[i] != 0, marked) << "unit " << i;
            if (marked) {
                EXPECT_EQ(full.ltrFrameNum[i], static_cast<int>(usage->storedFrameNum)) << "unit " << i;
            }
        }
    }

    // The refresh picture: the next one after the request, not a keyframe, references an acknowledged frame.
    std::size_t refresh = refreshAsked + 1;
    ASSERT_LT(refresh, run.units.size());
    EXPECT_NE(run.meta[refresh].find("refresh"), std::string::npos) << run.meta[refresh];
    EXPECT_FALSE(isIdr(run.units[refresh]));
    auto refreshUsage = analyzer.analyze(run.units[refresh]);
    ASSERT_TRUE(refreshUsage);
    EXPECT_NE(refreshUsage->referencedSlots, 0u);
    for (std::size_t i = refresh + 1; i < run.units.size(); ++i) EXPECT_FALSE(isIdr(run.units[i]));

    // Loss: drop everything between the newest acknowledged long-term frame and the refresh picture.
    std::size_t lastMark = 0;
    for (std::size_t i = 0; i < refresh; ++i)
        if (run.meta[i].find("ltr=") != std::string::npos) lastMark = i;
    ASSERT_GT(refresh - lastMark, 1u) << "nothing to lose";
    std::vector<Bytes> lossy(run.units.begin(), run.units.begin() + static_cast<std::ptrdiff_t>(lastMark + 1));
    lossy.insert(lossy.end(), run.units.begin() + static_cast<std::ptrdiff_t>(refresh), run.units.end());
    auto recovered = decodeWithOpenH264(lossy);
    std::size_t refreshInLossy = lastMark + 1;
    for (std::size_t i = refreshInLossy; i < lossy.size(); ++i)
        EXPECT_EQ(recovered.states[i] & ~dsFramePending, 0) << "unit " << i << " after the loss";

    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    auto [errors, frames] = decodeWithFfmpeg(run.units, "ltr_full");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(frames, 150);
    auto [lossErrors, lossFrames] = decodeWithFfmpeg(lossy, "ltr_lossy");
    EXPECT_EQ(lossErrors, "");
    EXPECT_EQ(lossFrames, static_cast<int>(lossy.size()));
}

TEST(EncoderLtr, RefreshWithoutAcknowledgementIsAKeyframe) {
    for (bool ltr : {true, false}) {
        SCOPED_TRACE(ltr ? "ltr on" : "ltr off");
        CaptureOptions options;
        options.ltr = ltr;
        auto run = encode(options, 50, [&](std::size_t i, const std::string&, ControlState& c) {
            if (i == 39) applyCommand("ltr-refresh", c);
        });
        ASSERT_EQ(run.units.size(), 50u);
        EXPECT_TRUE(isIdr(run.units[40]));
        for (std::size_t i = 1; i < 40; ++i) EXPECT_FALSE(isIdr(run.units[i]));
        for (std::size_t i = 0; i < run.units.size(); ++i)
            EXPECT_EQ(run.meta[i].find("refresh"), std::string::npos);
        if (!ltr) {
            for (const auto& m : run.meta) EXPECT_EQ(m, "");
        }
    }
}

TEST(EncoderLtr, IdrCommandParameterSetsAndBitrate) {
    CaptureOptions options;
    options.ltr = false;
    options.bitrate = 1000000;
    auto run = encode(options, 40, [&](std::size_t i, const std::string&, ControlState& c) {
        if (i == 9) applyCommand("idr", c);
        if (i == 19) applyCommand("bitrate 3M", c);  // above the peak: raised first
    });
    ASSERT_EQ(run.units.size(), 40u);
    for (std::size_t i = 0; i < run.units.size(); ++i) {
        auto types = nalTypes(run.units[i]);
        ASSERT_GE(types.size(), 2u);
        EXPECT_NE(types.front(), 9) << "no leading delimiter";
        EXPECT_EQ(types.back(), 9) << "closing delimiter";
        bool idr = isIdr(run.units[i]);
        EXPECT_EQ(idr, i == 0 || i == 10) << "unit " << i;
        if (idr) {
            // SPS and PPS come before the IDR slice.
            auto sps = std::find(types.begin(), types.end(), 7), pps = std::find(types.begin(), types.end(), 8);
            auto slice = std::find(types.begin(), types.end(), 5);
            EXPECT_TRUE(sps < slice && pps < slice);
        }
    }
    H264Analyzer a;
    a.analyze(run.units[0]);
    EXPECT_EQ(a.lastSps().width, kW);
    EXPECT_EQ(a.lastSps().height, kH);
    EXPECT_EQ(a.lastSps().profileIdc, 77);
}

}  // namespace
