#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../fakes.h"
#include "media/annexb.h"
#include "media/audio_frames.h"
#include "media/capture_args.h"
#include "media/h264_payloader.h"
#include "media/ltr.h"
#include "media/video.h"
#include "transport/pacer.h"
#include "transport/rtp.h"

using namespace norvale;
using namespace std::chrono_literals;

namespace {

bytes B(std::initializer_list<int> v) {
  bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Feeds `stream` in chunks of the given sizes (cycled) and collects the access units.
std::vector<bytes> split(const bytes& stream, std::vector<size_t> chunks, std::string* errOut = nullptr) {
  size_t pos = 0, k = 0;
  std::vector<bytes> aus;
  std::string err = streamAnnexBAccessUnits(
      [&](uint8_t* buf, size_t n, std::string&) -> long {
        if (pos >= stream.size()) return 0;
        size_t c = std::min({n, chunks[k++ % chunks.size()], stream.size() - pos});
        memcpy(buf, stream.data() + pos, c);
        pos += c;
        return static_cast<long>(c);
      },
      [&](const bytes& au) {
        aus.push_back(au);
        return std::string();
      });
  if (errOut) *errOut = err;
  return aus;
}

const bytes AUD4 = B({0, 0, 0, 1, 0x09, 0xF0});
const bytes SPS = B({0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F});
const bytes PPS = B({0, 0, 0, 1, 0x68, 0xCE, 0x3C});
const bytes IDR = B({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
const bytes P1 = B({0, 0, 1, 0x41, 0x9A, 0x02});  // 3-byte start code

bytes ltrSEI(const std::string& text) {
  bytes nal = {0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(16 + text.size())};
  nal.reserve(nal.size() + 17 + text.size());
  for (int i = 0; i < 16; i++) nal.push_back(static_cast<uint8_t>(ltrMetaUUID[i]));
  nal.insert(nal.end(), text.begin(), text.end());
  nal.push_back(0x80);
  return nal;
}

}  // namespace

TEST(Splitter, AccessUnitsAcrossChunkBorders) {
  bytes stream = cat({AUD4, SPS, PPS, IDR, AUD4, P1, AUD4});
  bytes first = cat({SPS, PPS, IDR});
  bytes second = B({0, 0, 0, 1, 0x41, 0x9A, 0x02});
  for (std::vector<size_t> chunks : {std::vector<size_t>{65536}, {1}, {2}, {3, 5}, {7}}) {
    auto aus = split(stream, chunks);
    ASSERT_EQ(aus.size(), 2u) << chunks[0];
    EXPECT_EQ(aus[0], first);
    EXPECT_EQ(aus[1], second);
  }
  // A leading delimiter per access unit (as ffmpeg writes): each unit is delivered when
  // the next begins, the last at the end of the stream; a NAL unit no start code closed
  // is lost.
  auto aus = split(cat({B({0xFF}), AUD4, IDR, AUD4, P1, IDR}), {4});
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_EQ(aus[0], IDR);
  EXPECT_EQ(aus[1], second);
}

TEST(Splitter, NalScanAndIdrTest) {
  bytes buf = cat({B({0xAA}), P1, IDR});
  auto s = nextAnnexBNAL(buf);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(bytes(s.nal.begin(), s.nal.end()), B({0x41, 0x9A, 0x02}));
  EXPECT_EQ(s.restAt, 7u);
  auto none = nextAnnexBNAL(B({1, 2, 3, 0, 0}));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.restAt, 2u);  // the last 3 bytes are kept
  auto open = nextAnnexBNAL(B({9, 0, 0, 1, 0x65, 1, 2}));
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.restAt, 1u);
  EXPECT_TRUE(annexBHasIDR(cat({P1, IDR})));
  EXPECT_TRUE(annexBHasIDR(B({0, 0, 1, 0x25})));
  EXPECT_FALSE(annexBHasIDR(cat({SPS, PPS, P1})));
}

namespace {
// Collects what the video track hands to its one bound sink.
struct packetSink : rtpSink {
  std::vector<rtpPacket> got;
  void pushRTP(const uint8_t* p, size_t n, uint8_t pt) override {
    got.emplace_back(p, p + n);
    got.back()[1] = static_cast<uint8_t>((got.back()[1] & 0x80) | pt);
  }
};
}  // namespace

TEST(VideoWriter, FrameDurationTable) {
  // The RTP timestamp advances after each access unit by its duration, which comes from the
  // time since the access unit before it (none for the first).
  struct {
    std::optional<std::chrono::nanoseconds> elapsed;
    int fps;
    int64_t wantNs;
    uint32_t samples;
  } cases[] = {
      {std::nullopt, 30, 33333333, 2999}, {30ms, 30, 33333333, 2999},     {50ms, 30, 50000000, 4500},
      {10ms, 30, 16666666, 1499},         {20s, 30, 10000000000, 900000}, {std::nullopt, 0, 1000000000, 90000},
      {40ms, 30, 33333333, 2999},         {42ms, 30, 42000000, 3780},
  };
  for (auto& c : cases) {
    EXPECT_EQ(frameDuration(c.elapsed, c.fps).count(), c.wantNs);
    auto track = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
    auto sink = std::make_shared<packetSink>();
    track->bind(1, sink, 102);
    videoWriter w(track, nullptr, {});
    auto t = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> at = {t};
    if (c.elapsed) at.push_back(t + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*c.elapsed));
    at.push_back(at.back() + 1ms);
    std::vector<uint32_t> stamps;
    for (auto when : at) {
      ASSERT_EQ(w.writeVideoAU(P1, c.fps, when), "");
      stamps.push_back(rtpTimestampOf(sink->got.back()));
    }
    // The unit written after the gap under test follows it by the samples of that gap.
    size_t k = stamps.size() - 2;
    EXPECT_EQ(stamps[k + 1] - stamps[k], c.samples) << c.wantNs;
  }
}

TEST(Packetizer, StapAThenSingleAndFragments) {
  h264Payloader pl(1188);
  bytes big = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 3000; i++) big.push_back(static_cast<uint8_t>(i));
  auto payloads = pl.payload(cat({AUD4, SPS, PPS, IDR, big}));
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads[0], B({0x78, 0, 4, 0x67, 0x42, 0xE0, 0x1F, 0, 3, 0x68, 0xCE, 0x3C}));
  EXPECT_EQ(payloads[1], B({0x65, 0x88, 0x84, 0x21}));
  // 3000 payload bytes after the NAL header: 1186 + 1186 + 628.
  EXPECT_EQ(payloads[2].size(), 1188u);
  EXPECT_EQ(payloads[2][0], 0x7C);  // NRI 3, type 28
  EXPECT_EQ(payloads[2][1], 0x85);  // start, type 5
  EXPECT_EQ(payloads[3][1], 0x05);
  EXPECT_EQ(payloads[4][1], 0x45);  // end
  EXPECT_EQ(payloads[4].size(), 2u + 3000 - 2 * 1186);
  EXPECT_EQ(payloads[2][2], 0);
  EXPECT_EQ(payloads[3][2], static_cast<uint8_t>(1186));

  rtpPacketizer pk(96, 0x12345678, 65535, 1000);
  auto pkts = pk.packetize(payloads, 2999);
  ASSERT_EQ(pkts.size(), 5u);
  EXPECT_EQ(pkts[0][0], 0x80);
  EXPECT_EQ(pkts[0][1], 96);
  EXPECT_EQ(pkts[4][1], 0x80 | 96);
  EXPECT_EQ((pkts[0][2] << 8) | pkts[0][3], 65535);
  EXPECT_EQ((pkts[1][2] << 8) | pkts[1][3], 0);
  for (auto& p : pkts) EXPECT_EQ(rtpTimestampOf(p), 1000u);
  EXPECT_EQ(B({pkts[0][8], pkts[0][9], pkts[0][10], pkts[0][11]}), B({0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(pk.timestamp(), 3999u);
  EXPECT_TRUE(pl.payload(cat({AUD4, B({0, 0, 0, 1, 0x0C, 0xFF})})).empty());  // filler data dropped
}

TEST(Ltr, MetadataParsingAndRemoval) {
  struct {
    bytes nal;
    bool ok, hasId, refresh;
    uint32_t id;
  } cases[] = {
      {ltrSEI("ltr=7"), true, true, false, 7},
      {ltrSEI(" refresh  ltr=4294967295 "), true, true, true, 4294967295u},
      {ltrSEI("refresh ltr=4294967296"), true, false, true, 0},
      {ltrSEI("ltr=3 ltr=x ltr=9"), true, true, false, 9},
      {ltrSEI(""), true, false, false, 0},
  };
  for (auto& c : cases) {
    ltrMeta m;
    EXPECT_EQ(parseLTRSEI(std::span<const uint8_t>(c.nal).subspan(4), m), c.ok);
    EXPECT_EQ(m.hasId, c.hasId);
    EXPECT_EQ(m.refresh, c.refresh);
    EXPECT_EQ(m.id, c.id);
  }
  bytes foreign = ltrSEI("ltr=1");
  foreign[10] ^= 1;
  ltrMeta m;
  EXPECT_FALSE(parseLTRSEI(std::span<const uint8_t>(foreign).subspan(4), m));

  bytes au = cat({SPS, ltrSEI("ltr=5 refresh"), P1});
  bytes rest;
  auto meta = takeLTRMeta(au, rest);
  EXPECT_TRUE(meta.hasId && meta.refresh);
  EXPECT_EQ(rest, cat({SPS, P1}));
  bytes tail = cat({IDR, ltrSEI("ltr=2")});
  meta = takeLTRMeta(tail, rest);
  EXPECT_EQ(meta.id, 2u);
  EXPECT_EQ(rest, IDR);
  bytes plain = cat({IDR, foreign});
  meta = takeLTRMeta(plain, rest);
  EXPECT_FALSE(meta.hasId || meta.refresh);
  EXPECT_EQ(rest, plain);

  EXPECT_EQ(ltrMessage({true, 3, true}, 90), R"({"t":"ltrrefresh","ts":90,"id":3})");
  EXPECT_EQ(ltrMessage({false, 0, true}, 90), R"({"t":"ltrrefresh","ts":90})");
  EXPECT_EQ(ltrMessage({true, 3, false}, 90), R"({"t":"ltr","ts":90,"id":3})");
}

TEST(Ltr, RecoveryPolicyTimingTable) {
  using clk = std::chrono::steady_clock;
  auto t0 = clk::now();
  auto at = [&](double s) { return t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(s)); };
  struct request {
    double t;
    bool ltr, force;
    const char* want;
  };
  struct sequence {
    const char* name;
    std::vector<request> requests;
  };
  const sequence table[] = {
      {"a second request within 1 s is swallowed", {{0, true, false, "ltr-refresh"}, {0.3, true, false, ""}}},
      {"the third request in 3 s is a keyframe, then refreshes start again",
       {{0, true, false, "ltr-refresh"},
        {1.1, true, false, "ltr-refresh"},
        {2.2, true, false, "idr"},
        {3.3, true, false, "ltr-refresh"}}},
      {"forced and LTR-off requests are keyframes; forced ones are never swallowed",
       {{0, false, true, "idr"}, {0.5, true, false, ""}, {0.6, true, true, "idr"}}},
      // A device that cannot use refresh pictures keeps asking every 1.5-3 s, too slowly
      // for the 3 s window: the third request in such a row is a keyframe all the same.
      {"a device that keeps asking after two refreshes gets a keyframe",
       {{0, true, false, "ltr-refresh"},
        {3.0, true, false, "ltr-refresh"},
        {6.1, true, false, "idr"},
        {8.0, true, false, "ltr-refresh"}}},
      {"requests more than 5 s apart are separate losses, each repaired by a refresh",
       {{0, true, false, "ltr-refresh"},
        {5.5, true, false, "ltr-refresh"},
        {11.0, true, false, "ltr-refresh"},
        {16.5, true, false, "ltr-refresh"}}},
  };
  for (const auto& seq : table) {
    SCOPED_TRACE(seq.name);
    recoveryPolicy p;
    for (const auto& r : seq.requests) EXPECT_EQ(p.choose(at(r.t), r.ltr, r.force), r.want) << "at " << r.t << " s";
  }
  recoveryPolicy p;
  EXPECT_EQ(p.sinceLastRequest(t0), std::chrono::hours(1));
  p.choose(at(0.6), true, true);
  EXPECT_EQ(p.sinceLastRequest(at(1.6)), at(1.6) - at(0.6));
}

namespace {
// A pacer on a fake clock: waits advance time and are recorded.
struct fakePacer {
  int64_t now = 1000000000;
  std::vector<int64_t> waits;
  std::vector<size_t> written;
  std::vector<size_t> runs;  // packets per hand-over
  bool stopDuringWait = false;
  std::unique_ptr<rtpPacer> p;
  fakePacer(double factor, int64_t maxBps, int64_t bitrate) {
    p = std::make_unique<rtpPacer>(
        [this](std::span<const rtpPacket> run) {
          runs.push_back(run.size());
          for (const auto& pk : run) written.push_back(pk.size());
        },
        factor, maxBps, bitrate);
    p->setClock({[this] { return now; },
                 [this](int64_t ns) {
                   waits.push_back(ns);
                   now += ns;
                   return stopDuringWait;
                 }});
  }
  std::vector<rtpPacket> batch(size_t count, size_t size = 1200) {
    return std::vector<rtpPacket>(count, rtpPacket(size));
  }
};
}  // namespace

TEST(Pacer, BucketArithmetic) {
  fakePacer f(3.0, 48000000, 16000000);  // 6,000,000 B/s
  EXPECT_DOUBLE_EQ(f.p->rate(), 6000000);
  f.now += 1000000000;
  ASSERT_TRUE(f.p->sendBatch(f.batch(15)));  // 15 × 1248 = 18,720 ≤ 19,200: no wait
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(f.runs, std::vector<size_t>{15}) << "packets without a wait leave in one hand-over";
  ASSERT_TRUE(f.p->sendBatch(f.batch(2)));
  ASSERT_EQ(f.waits.size(), 2u);
  EXPECT_EQ(f.runs, (std::vector<size_t>{15, 1, 1})) << "each wait ends a hand-over";
  EXPECT_EQ(f.waits[0], static_cast<int64_t>((1248.0 - 480.0) / 6000000 * 1e9));
  EXPECT_EQ(f.waits[1], 208000);  // one full packet every 208 µs
  // A bitrate change applies from the next packet.
  f.waits.clear();
  f.p->setBitrate(4000000);  // 1.5 MB/s
  ASSERT_TRUE(f.p->sendBatch(f.batch(1)));
  EXPECT_EQ(f.waits[0], 832000);
  // An audio packet sent meanwhile (152 bytes with its overhead) delays the next video packet.
  f.waits.clear();
  f.p->chargeAside(104);
  ASSERT_TRUE(f.p->sendBatch(f.batch(1)));
  EXPECT_EQ(f.waits[0], 933333);
}

TEST(Pacer, RateFloorCapAndFactor) {
  EXPECT_DOUBLE_EQ(fakePacer(3.0, 48000000, 0).p->rate(), 1000000);        // bitrate never set: floor
  EXPECT_DOUBLE_EQ(fakePacer(3.0, 0, 40000000).p->rate(), 15000000);       // "0": no cap
  EXPECT_DOUBLE_EQ(fakePacer(3.0, 4000000, 16000000).p->rate(), 1000000);  // cap below the floor
  EXPECT_DOUBLE_EQ(fakePacer(0.5, 0, 80000000).p->factor(), 1.1);          // factor raised to 1.1
  EXPECT_DOUBLE_EQ(fakePacer(0.5, 0, 80000000).p->rate(), 11000000);
  // The path's estimate (host-side congestion control), with its headroom, wins over
  // factor and floor alike: a 2 Mbit/s path is paced at 5 Mbit/s, not at the 8 Mbit/s
  // floor; a 4 Mbit/s one at 10 Mbit/s, not at 3 x 16 Mbit/s.
  fakePacer limited(3.0, 48000000, 16000000);
  limited.p->setLimit(4000000);
  EXPECT_DOUBLE_EQ(limited.p->rate(), 1250000);
  limited.p->setLimit(2000000);
  limited.p->setBitrate(1000000);
  EXPECT_DOUBLE_EQ(limited.p->rate(), 625000);
  limited.p->setLimit(60000000);
  EXPECT_DOUBLE_EQ(limited.p->rate(), 1000000);
  limited.p->setLimit(0);
  limited.p->setBitrate(16000000);
  EXPECT_DOUBLE_EQ(limited.p->rate(), 6000000);
}

TEST(Pacer, StopDuringWaitEndsTheBatchAndPushFails) {
  fakePacer f(3.0, 48000000, 16000000);
  f.stopDuringWait = true;
  EXPECT_FALSE(f.p->sendBatch(f.batch(20)));
  EXPECT_EQ(f.written.size(), 15u);
  rtpPacer real([](std::span<const rtpPacket>) {}, 3.0, 0, 0);
  real.start();
  EXPECT_TRUE(real.push({rtpPacket(100)}));
  real.stop();
  real.stop();
  EXPECT_FALSE(real.push({rtpPacket(100)}));
}

TEST(Pacer, TimeUnitsWaitForRoomIsCounted) {
  // Units that find room never wait.
  std::atomic<size_t> sent{0};
  rtpPacer idle([&](std::span<const rtpPacket> run) { sent += run.size(); }, 3.0, 0, 16000000);
  idle.start();
  for (size_t i = 1; i <= 5; i++) {
    ASSERT_TRUE(idle.push(std::vector<rtpPacket>(4, rtpPacket(1200))));
    while (sent < 4 * i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(idle.heldNs(), 0);
  idle.stop();
  // Held to 1 Mbit/s (125,000 B/s), a unit of 12,480 B leaves in 100 ms: of eight
  // pushed at once, the last ones wait for room behind the first (about 0.5 s in all).
  rtpPacer limited([](std::span<const rtpPacket>) {}, 3.0, 0, 16000000);
  limited.setLimit(400000);
  limited.start();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(limited.push(std::vector<rtpPacket>(10, rtpPacket(1200))));
  EXPECT_GE(limited.heldNs(), 200'000'000);
  limited.stop();
}

TEST(VideoWriter, LtrAnnouncementAckResetAndPacerClosed) {
  auto track = std::make_shared<rtpTrack>("video", "video/H264", 90000, 1, videoSSRC);
  auto s = std::make_shared<packetSink>();
  track->bind(1, s, 102);
  int resets = 0;
  std::vector<std::string> announced;
  bool ltrOn = false;
  videoWriter w(track, nullptr,
                {[&] { return ltrOn; }, [&] { resets++; }, [&](const std::string& m) { announced.push_back(m); }});
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(w.writeVideoAU(cat({SPS, PPS, IDR, ltrSEI("ltr=1")}), 30, t), "");
  EXPECT_EQ(resets, 1);  // an IDR resets acknowledgements even with LTR off
  EXPECT_TRUE(announced.empty());
  ASSERT_EQ(s->got.size(), 2u);
  EXPECT_EQ(s->got[0][1] & 0x7F, 102);
  ltrOn = true;
  uint32_t ts = w.timestamp();
  EXPECT_EQ(w.writeVideoAU(cat({ltrSEI("refresh ltr=2"), P1}), 30, t + 30ms), "");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], "{\"t\":\"ltrrefresh\",\"ts\":" + std::to_string(ts) + ",\"id\":2}");
  EXPECT_EQ(rtpTimestampOf(s->got.back()), ts);
  EXPECT_EQ(w.timestamp(), ts + 2999);
  EXPECT_EQ(w.sentBytes(), static_cast<int64_t>(cat({SPS, PPS, IDR, ltrSEI("ltr=1")}).size() +
                                                cat({ltrSEI("refresh ltr=2"), P1}).size()));

  rtpPacer stopped([](std::span<const rtpPacket>) {}, 3.0, 0, 0);
  stopped.stop();
  videoWriter w2(track, &stopped, {});
  EXPECT_EQ(w2.writeVideoAU(IDR, 30), "pacer closed");
}

TEST(CaptureArgs, ExecTable) {
  options o;
  o.captureCmd = "/opt/cap --fps 60";
  captureSettings s{30, 1920, "16M", 0, ""};
  std::string err;
  using v = std::vector<std::string>;
  // The encoder may drop pictures to hold its rate, in both congestion-control modes (a
  // device the host drives may join at any time).
  EXPECT_EQ(buildExecArgs(o, s, false, err), (v{"/opt/cap", "--fps", "30", "--max-width", "1920", "--display", "0",
                                                "--bitrate", "16M", "--peak-max", "43200000", "--frame-skip", "true"}));
  o.captureCmd = "cap --peak-max 5 --fps=60";
  o.paceMax = "0";
  o.ltr = false;
  EXPECT_EQ(buildExecArgs(o, {0, 0, "", -2, ""}, true, err),
            (v{"cap", "--peak-max", "5", "--fps=60", "--fps", "1", "--max-width", "0", "--display", "0", "--ltr",
               "false", "--frame-skip", "true", "--audio-fd", "3"}));
  o.captureCmd = "cap --ltr true --frame-skip false";
  o.cc = ccMode::gcc;
  EXPECT_EQ(buildExecArgs(o, s, false, err), (v{"cap", "--ltr", "false", "--frame-skip", "true", "--fps", "30",
                                                "--max-width", "1920", "--display", "0", "--bitrate", "16M"}));
  // A relaunch starts at the encoder's rate; the ceiling stays the bitrate.
  captureSettings started = s;
  started.startBitrate = "1200000";
  EXPECT_EQ(buildExecArgs(o, started, false, err)[12], "1200000");
  o.cc = ccMode::off;
  o.captureCmd = "  ";
  EXPECT_TRUE(buildExecArgs(o, s, false, err).empty());
  EXPECT_EQ(err, "--capture exec requires --capture-cmd");

  auto f = parseCaptureFlags(R"("C:\x y\cap.exe" --fps 24 --max-width abc --bitrate 8M --display 2)");
  EXPECT_EQ(f.fps, 24);
  EXPECT_EQ(f.maxWidth, -1);
  EXPECT_EQ(f.bitrate, "8M");
  EXPECT_EQ(f.display, 2);
  EXPECT_EQ(setPeakMax({"x", "--peak-max", "1"}, "48M"), (v{"x", "--peak-max", "1"}));
}

TEST(CaptureArgs, StartingSettings) {
  struct namedCase {
    const char* name;
    std::string capture, captureCmd;
    captureSettings want;
  };
  // The options: 24 fps, 1280 wide, "8M".
  const namedCase cases[] = {
      {"options only", "exec", "/opt/cap", {24, 1280, "8M", 0, ""}},
      {"every flag of the command wins",
       "exec",
       "/opt/cap --fps 60 --max-width 0 --bitrate 20M --display 2",
       {60, 0, "20M", 2, ""}},
      {"values that are not set keep the options",
       "exec",
       "cap --fps 0 --max-width -1 --display -3 --bitrate",
       {24, 1280, "8M", 0, ""}},
      {"unreadable numbers keep the options", "exec", "cap --fps x --max-width y --display z", {24, 1280, "8M", 0, ""}},
      {"ffmpeg ignores the capture command", "ffmpeg", "cap --fps 60 --display 1", {24, 1280, "8M", 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.fps = 24;
    o.maxWidth = 1280;
    o.bitrate = "8M";
    o.capture = c.capture;
    o.captureCmd = c.captureCmd;
    captureSettings s = startingCaptureSettings(o);
    EXPECT_EQ(s.fps, c.want.fps);
    EXPECT_EQ(s.maxWidth, c.want.maxWidth);
    EXPECT_EQ(s.bitrate, c.want.bitrate);
    EXPECT_EQ(s.display, c.want.display);
  }
}

TEST(CaptureArgs, FfmpegWords) {
  options o;
  o.ffmpegInput = "-f lavfi -i testsrc";
  auto w = buildFfmpegArgs(o, {30, 1280, "8M", 3, ""});
  using v = std::vector<std::string>;
  EXPECT_EQ(w, (v{"ffmpeg",
                  "-hide_banner",
                  "-loglevel",
                  "warning",
                  "-nostdin",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc",
                  "-vf",
                  "scale='min(1280,iw)':-2",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-tune",
                  "zerolatency",
                  "-profile:v",
                  "main",
                  "-pix_fmt",
                  "yuv420p",
                  "-g",
                  "60",
                  "-keyint_min",
                  "60",
                  "-sc_threshold",
                  "0",
                  "-b:v",
                  "8M",
                  "-maxrate",
                  "8M",
                  "-bufsize",
                  "8M",
                  "-x264-params",
                  "aud=1:repeat-headers=1",
                  "-f",
                  "h264",
                  "-"}));
  o.ffmpegInput = "";
  auto d = buildFfmpegArgs(o, {0, 0, "16M", 0, ""});
  EXPECT_EQ(std::find(d.begin(), d.end(), "-vf"), d.end());
  EXPECT_EQ(d[5], "-f");
  EXPECT_EQ(d[6], "x11grab");
  EXPECT_EQ(d[8], "1");
  EXPECT_EQ(captureExitError("", ""), "capture process exited (status 0)");
  EXPECT_EQ(captureExitError("", "exit status 3"), "capture process exited (exit status 3)");
  EXPECT_EQ(captureExitError("session closed", "signal: killed"), "session closed");
}

TEST(AudioFrames, LengthRules) {
  struct {
    bytes stream;
    bool clean;
    std::string err;
    size_t packets;
  } cases[] = {
      {B({0, 2, 7, 7, 0, 1, 9}), true, "", 2},
      {B({0, 0}), false, "invalid audio packet length 0", 0},
      {B({8, 1}), false, "invalid audio packet length 2049", 0},
      {B({0, 1}), false, "EOF", 0},
      {B({0}), false, "unexpected EOF", 0},
      {B({0, 3, 1}), false, "unexpected EOF", 0},
  };
  for (auto& c : cases) {
    size_t pos = 0, n = 0;
    auto end = readAudioFrames(
        [&](uint8_t* b, size_t want, std::string&) -> long {
          size_t k = std::min(want, c.stream.size() - pos);
          memcpy(b, c.stream.data() + pos, k);
          pos += k;
          return static_cast<long>(k);
        },
        [&](const uint8_t*, size_t) {
          n++;
          return std::string();
        },
        [] { return false; });
    EXPECT_EQ(end.cleanEnd, c.clean);
    EXPECT_EQ(end.err, c.err);
    EXPECT_EQ(n, c.packets);
  }
  bytes max(2050, 0xAB);
  max[0] = 8;
  max[1] = 0;
  size_t pos = 0, n = 0;
  auto end = readAudioFrames(
      [&](uint8_t* b, size_t want, std::string&) -> long {
        size_t k = std::min(want, max.size() - pos);
        memcpy(b, max.data() + pos, k);
        pos += k;
        return static_cast<long>(k);
      },
      [&](const uint8_t*, size_t len) {
        n += len;
        return std::string();
      },
      [] { return false; });
  EXPECT_TRUE(end.cleanEnd);
  EXPECT_EQ(n, 2048u);
}
