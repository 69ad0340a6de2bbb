// The real converter and OpenH264 encoder behind the encoding loop, without a
// display: keyframes, long-term reference marks, acknowledgements and loss
// recovery, checked with the OpenH264 decoder and ffmpeg.
#include <gtest/gtest.h>

#include <iostream>
#include <wels/codec_api.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>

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

// Advanced only by the loop's sleeps; the encode thread reads it too.
class InstantClock : public LoopClock {
 public:
  std::atomic<time_point> t{time_point{} + 1000s};
  time_point now() override { return t.load(); }
  void sleepUntil(time_point until) override { t.store(std::max(t.load(), until)); }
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

// The same picture, changing only on every `every`-th poll: a lightly changing desktop.
class SometimesMovingSource : public MovingSource {
 public:
  explicit SometimesMovingSource(int every) : every_(every) {}
  bool poll() override {
    if (++polls_ % every_ != 1 && polls_ != 1) return false;
    return MovingSource::poll();
  }

 private:
  int every_;
  int polls_ = 0;
};

struct EncodedRun {
  std::vector<Bytes> units;
  std::vector<std::string> meta;
  std::vector<double> seconds;  // each unit's submission, on the loop's clock
  std::uint32_t peakAtEnd = 0;
};

// Runs the loop for `pictures` pictures; `host` sees every unit as written and may steer.
// Idle skip is off unless a source is given.
EncodedRun encode(const CaptureOptions& options, int pictures,
                  const std::function<void(std::size_t, const Bytes&, const std::string&, ControlState&)>& host,
                  CaptureSource* source = nullptr) {
  EncodedRun run;
  ControlState control;
  MovingSource moving;
  auto converter = makeLibyuvConverter({kW, kH}, {kW, kH});
  auto encoder = makeOpenH264Encoder(options, {kW, kH});
  InstantClock clock;
  const auto start = clock.now();
  AnnexBWriter writer([&](std::span<const std::uint8_t> b) {
    run.units.emplace_back(b.begin(), b.end());
    run.meta.push_back(ltrMetadata(run.units.back()));
    run.seconds.push_back(std::chrono::duration<double>(clock.now() - start).count());
    host(run.units.size() - 1, run.units.back(), run.meta.back(), control);
    if (static_cast<int>(run.units.size()) >= pictures) {
      control.stopRequested = true;
      run.peakAtEnd = encoder->peakBitrate();
    }
    return true;
  });
  CaptureOptions o = options;
  o.idleSkip = source != nullptr;
  EncodeLoop loop(source ? *source : moving, *converter, *encoder, control, writer, clock, o);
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
  runCommand(
      "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
      "-of csv=p=0 " +
          path,
      &frames);
  int count = -1, w = 0, h = 0;
  std::sscanf(frames.c_str(), "%d,%d,%d", &w, &h, &count);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  return {errors, count};
}

bool haveFfmpeg() { return runCommand("command -v ffmpeg ffprobe", nullptr) == 0; }

// Slices of a picture's first NAL units that carry picture data (types 1 and 5).
int sliceCount(const Bytes& au) {
  auto t = nalTypes(au);
  return static_cast<int>(std::count_if(t.begin(), t.end(), [](int n) { return n == 1 || n == 5; }));
}

TEST(EncoderThreadCount, Table) {
  struct Case {
    const char* name;
    unsigned requested, cores, height, expected;
  };
  const Case cases[] = {
      {"one core", 0, 1, 1080, 1},
      {"two cores", 0, 2, 1080, 2},
      {"more cores than useful", 0, 16, 1080, kMaxEncoderThreads},
      {"asked for one on two cores", 1, 2, 1080, 1},
      {"asked for three on two cores", 3, 2, 1080, 3},
      {"asked for too many", 64, 2, 1080, kMaxEncoderThreads},
      {"no core count", 0, 0, 1080, 1},
      {"720p on four cores", 0, 4, 720, 2},
      {"480p on four cores", 0, 4, 480, 1},
      {"asked for two at 240 lines", 2, 4, 240, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoderThreads(c.requested, c.cores, c.height), c.expected);
  }
  EXPECT_GE(usableCores(), 1u);
}

// One encoder thread (one slice a picture) and two (two slices, encoded in parallel).
class EncoderThreads : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(OneAndTwo, EncoderThreads, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "threads" + std::to_string(info.param); });

TEST_P(EncoderThreads, MarksAcknowledgementsAndLossRecovery) {
  CaptureOptions options;
  options.fps = 30;
  options.bitrate = 2000000;
  options.threads = GetParam();
  std::size_t refreshAsked = 0;
  auto run = encode(options, 150, [&](std::size_t i, const Bytes&, const std::string& meta, ControlState& c) {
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
  for (std::size_t i = 0; i < run.units.size(); ++i)
    ASSERT_EQ(sliceCount(run.units[i]), static_cast<int>(GetParam())) << "unit " << i;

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
  const std::string suffix = "_" + std::to_string(GetParam());
  auto [errors, frames] = decodeWithFfmpeg(run.units, "ltr_full" + suffix);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(frames, 150);
  auto [lossErrors, lossFrames] = decodeWithFfmpeg(lossy, "ltr_lossy" + suffix);
  EXPECT_EQ(lossErrors, "");
  EXPECT_EQ(lossFrames, static_cast<int>(lossy.size()));
}

TEST(EncoderLtr, RefreshWithoutAcknowledgementIsAKeyframe) {
  for (bool ltr : {true, false}) {
    SCOPED_TRACE(ltr ? "ltr on" : "ltr off");
    CaptureOptions options;
    options.ltr = ltr;
    auto run = encode(options, 50, [&](std::size_t i, const Bytes&, const std::string&, ControlState& c) {
      if (i == 39) applyCommand("ltr-refresh", c);
    });
    ASSERT_EQ(run.units.size(), 50u);
    EXPECT_TRUE(isIdr(run.units[40]));
    for (std::size_t i = 1; i < 40; ++i) EXPECT_FALSE(isIdr(run.units[i]));
    for (std::size_t i = 0; i < run.units.size(); ++i) EXPECT_EQ(run.meta[i].find("refresh"), std::string::npos);
    if (!ltr) {
      for (const auto& m : run.meta) EXPECT_EQ(m, "");
    }
  }
}

TEST(EncoderLtr, IdrCommandParameterSetsAndBitrate) {
  CaptureOptions options;
  options.ltr = false;
  options.bitrate = 1000000;
  auto run = encode(options, 40, [&](std::size_t i, const Bytes&, const std::string&, ControlState& c) {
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

// Marks follow the clock, not the number of pictures: on a lightly changing
// desktop with idle skip (about two pictures a second here) a new long-term frame
// still comes about once a second, so a refresh never reaches far back.
TEST(EncoderLtr, MarksOncePerSecondOfWallTime) {
  CaptureOptions options;
  options.fps = 30;
  SometimesMovingSource source(15);
  auto run = encode(
      options, 50,
      [&](std::size_t, const Bytes&, const std::string& meta, ControlState& c) {
        if (meta.find("ltr=") != std::string::npos) applyCommand("ltr-ack " + std::to_string(idOf(meta)), c);
      },
      &source);
  ASSERT_EQ(run.units.size(), 50u);
  std::vector<double> marks;
  for (std::size_t i = 0; i < run.units.size(); ++i)
    if (run.meta[i].find("ltr=") != std::string::npos) marks.push_back(run.seconds[i]);
  const double span = run.seconds.back() - run.seconds.front();
  ASSERT_GT(span, 10.0) << "the source changes too often for this test";
  // A mark is due one second after the last and comes with the next picture encoded
  // (at most 0.5 s later here).
  for (std::size_t k = 1; k < marks.size(); ++k) {
    EXPECT_GE(marks[k] - marks[k - 1], 1.0) << "mark " << k;
    EXPECT_LE(marks[k] - marks[k - 1], 1.5) << "mark " << k;
  }
  EXPECT_GE(marks.size(), static_cast<std::size_t>(span / 1.5));
}

// The host's acknowledgements come late, partly, or never: a refresh must
// reference only frames acknowledged before it was asked for, or be a keyframe.
TEST(EncoderLtr, RefreshReferencesOnlyAcknowledgedFrames) {
  struct Case {
    const char* name;
    int ackDelay;                           // pictures between a mark and its acknowledgement; -1: never
    int ackEvery;                           // only every n-th mark is acknowledged
    bool ackTheIdr;                         // whether the keyframe's long-term frame is acknowledged
    std::vector<std::size_t> refreshAfter;  // units after which "ltr-refresh" is sent
    bool refreshExpected;                   // whether some refresh must come out as such
    bool refreshWithEachAck = false;        // "ltr-refresh" right behind each acknowledged mark too
  };
  const std::vector<Case> cases = {
      {"never acknowledged", -1, 1, false, {45, 100}, false},
      {"acknowledged at once", 0, 1, true, {45, 100, 161}, true},
      {"acknowledged late", 20, 1, true, {45, 100, 161}, true},
      {"acknowledgement and refresh in one tick, keyframe never acknowledged", 0, 1, false, {}, false, true},
      {"acknowledgement and refresh in one tick", 0, 1, true, {}, true, true},
      {"every other acknowledgement lost", 5, 2, true, {70, 140, 190}, true},
      {"only the keyframe acknowledged", 0, 1000, true, {50, 120}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOptions options;
    options.fps = 30;
    struct Ack {
      std::size_t after;  // delivered after this unit
      std::uint32_t id;
      bool keyframe;
    };
    std::vector<Ack> pending;
    std::set<std::uint32_t> acked;  // ids the host has sent
    std::map<std::size_t, std::set<std::uint32_t>> ackedAtRequest;
    int marks = 0;
    auto run = encode(options, 200, [&](std::size_t i, const Bytes& unit, const std::string& meta, ControlState& ctl) {
      if (meta.find("ltr=") != std::string::npos && c.ackDelay >= 0) {
        const bool keyframe = isIdr(unit);
        if (keyframe ? c.ackTheIdr : (marks++ % c.ackEvery) == 0)
          pending.push_back({i + static_cast<std::size_t>(c.ackDelay), idOf(meta), keyframe});
      }
      bool refreshNow = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->after > i) {
          ++it;
          continue;
        }
        applyCommand("ltr-ack " + std::to_string(it->id), ctl);
        acked.insert(it->id);
        refreshNow = refreshNow || (c.refreshWithEachAck && !it->keyframe);
        it = pending.erase(it);
      }
      if (refreshNow || std::find(c.refreshAfter.begin(), c.refreshAfter.end(), i) != c.refreshAfter.end()) {
        applyCommand("ltr-refresh", ctl);
        ackedAtRequest[i + 1] = acked;
      }
    });
    ASSERT_EQ(run.units.size(), 200u);

    // Which identifier each long-term slot holds, read from the stream itself.
    H264Analyzer analyzer;
    std::map<int, std::uint32_t> slotId;
    int refreshes = 0;
    for (std::size_t i = 0; i < run.units.size(); ++i) {
      auto usage = analyzer.analyze(run.units[i]);
      ASSERT_TRUE(usage) << "unit " << i;
      if (usage->idr) slotId.clear();
      auto asked = ackedAtRequest.find(i);
      if (asked != ackedAtRequest.end()) {
        SCOPED_TRACE("refresh asked before unit " + std::to_string(i));
        const bool refresh = run.meta[i].find("refresh") != std::string::npos;
        if (refresh) {
          ++refreshes;
          ASSERT_NE(usage->referencedSlots, 0u);
          for (int s = 0; s < 16; ++s) {
            if (!(usage->referencedSlots & (1u << s))) continue;
            ASSERT_TRUE(slotId.count(s)) << "references an empty slot " << s;
            EXPECT_TRUE(asked->second.count(slotId[s])) << "references unacknowledged " << slotId[s];
          }
        } else {
          // A keyframe now, or (after the encoder failed to reference) on the next picture.
          EXPECT_TRUE(usage->idr || (i + 1 < run.units.size() && isIdr(run.units[i + 1])))
              << "neither refresh nor keyframe: " << run.meta[i];
        }
      }
      if (usage->storedSlot == 0 || usage->storedSlot == 1) slotId[usage->storedSlot] = idOf(run.meta[i]);
    }
    if (c.refreshExpected) {
      EXPECT_GT(refreshes, 0);
    }
    auto decoded = decodeWithOpenH264(run.units);
    for (std::size_t i = 0; i < run.units.size(); ++i) EXPECT_EQ(decoded.states[i], 0) << "unit " << i;
  }
}

// Mean access-unit size before and after a "bitrate" command, with the peak it raises,
// and the rate and long-term lines printed at start-up.
TEST(EncoderRate, BitrateCommandChangesTheOutput) {
  CaptureOptions options;
  options.fps = 30;
  options.bitrate = 250000;
  options.peakMax = 0;
  options.vbvMs = 500;
  std::string log;
  EncodedRun run;
  {
    CapturedStderr captured;
    run = encode(options, 240, [&](std::size_t i, const Bytes&, const std::string&, ControlState& c) {
      if (i == 119) applyCommand("bitrate 2M", c);  // above the peak of 500000: raised with it
    });
    log = captured.text();
  }
  ASSERT_EQ(run.units.size(), 240u);
  auto meanKb = [&](std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(run.units[i].size());
    return sum / static_cast<double>(to - from) / 1024;
  };
  // The second second of each half: the rate control has settled.
  const double before = meanKb(60, 120), after = meanKb(180, 240);
  EXPECT_GT(after, 3 * before) << "before " << before << " KB, after " << after << " KB";
  EXPECT_NEAR(before * 1024 * 8 * 30, 250000, 250000 * 0.5);
  EXPECT_NEAR(after * 1024 * 8 * 30, 2000000, 2000000 * 0.5);
  EXPECT_EQ(run.peakAtEnd, 4000000u);

  for (const char* line : {
           "norvale-capture: rate control mode 2\n",
           "norvale-capture: rate limits mean=250000 peak=500000 vbv=15625 (peak-max 0, vbv-ms 500; vbv not "
           "applied: OpenH264 has no buffer setting; frame skipping off: mean and peak are goals, not enforced)\n",
           "norvale-capture: LTR recovery on (2 slots)\n",
           "norvale-capture: bitrate \xE2\x86\x92 2000000 bps\n",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
}

// A picture of fresh noise every poll: what no rate control can hold without dropping pictures.
class NoiseSource : public MovingSource {
 public:
  bool poll() override {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed_ >> 24);
    }
    return true;
  }

 private:
  std::uint32_t seed_ = 1;
};

// On noise the bitrate mode overshoots its mean unless it may drop pictures; with frame
// skipping on it holds the mean, and the rate line says which of the two is in force.
TEST(EncoderRate, FrameSkipHoldsTheMeanOnNoise) {
  for (int i = 0; i < 4; ++i) {
    const char* rc = i < 2 ? "vbr" : "cbr";
    const bool skip = i % 2 == 1;
    SCOPED_TRACE(std::string(rc) + (skip ? ", frame skip on" : ", frame skip off"));
    CaptureOptions options;
    options.fps = 30;
    options.bitrate = 300000;
    options.rateControl = rc;
    options.ltr = false;
    options.frameSkip = skip;
    NoiseSource noise;
    std::string log;
    EncodedRun run;
    {
      CapturedStderr captured;
      run = encode(
          options, 90, [](std::size_t, const Bytes&, const std::string&, ControlState&) {}, &noise);
      log = captured.text();
    }
    ASSERT_GT(run.units.size(), 31u);
    double bytes = 0;
    for (std::size_t i = 30; i < run.units.size(); ++i) bytes += static_cast<double>(run.units[i].size());
    const double bps = bytes * 8 / (run.seconds.back() - run.seconds[29]);
    if (skip) {
      EXPECT_LT(bps, 300000 * 1.2);
      EXPECT_NE(log.find("mean and peak enforced by frame skipping)"), std::string::npos) << log;
    } else {
      EXPECT_GT(bps, 300000 * 1.2);
      EXPECT_NE(log.find("frame skipping off: mean and peak are goals, not enforced)"), std::string::npos) << log;
    }
  }
}

TEST(EncoderRate, ConstantRateMode) {
  CaptureOptions options;
  options.rateControl = "cbr";
  options.ltr = false;
  std::string log;
  {
    CapturedStderr captured;
    encode(options, 2, [](std::size_t, const Bytes&, const std::string&, ControlState&) {});
    log = captured.text();
  }
  EXPECT_NE(log.find("norvale-capture: rate control mode 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("LTR recovery"), std::string::npos) << log;
}

}  // namespace
