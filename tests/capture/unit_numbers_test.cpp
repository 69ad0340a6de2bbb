#include <gtest/gtest.h>

#include "display_list.h"
#include "ltr.h"
#include "rate.h"
#include "stats.h"

using namespace norvale::capture;

namespace {

TEST(OutputSize, Table) {
  struct Case {
    std::uint32_t w, h, max, ow, oh;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 1920, 1080}, {1366, 768, 1920, 1366, 768}, {3000, 2001, 1920, 1920, 1280},
      {1365, 767, 1920, 1364, 766},   {1365, 767, 0, 1364, 766},    {3841, 2161, 0, 3840, 2160},
      {1920, 1080, 1920, 1920, 1080}, {800, 600, 1920, 800, 600},   {1921, 1081, 1920, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.max));
    EXPECT_EQ(outputSize(c.w, c.h, c.max), (Size{c.ow, c.oh}));
  }
}

TEST(RateLimits, PeakAndBuffer) {
  struct PeakCase {
    std::uint32_t bitrate, peakMax, peak;
  };
  const PeakCase peaks[] = {
      {16000000, 0, 32000000},        {16000000, 43200000, 32000000}, {16000000, 10000000, 16000000},
      {16000000, 20000000, 20000000}, {2147483648u, 0, 4294967295u},  {2147483647u, 0, 4294967294u},
  };
  for (const auto& c : peaks) EXPECT_EQ(peakFor(c.bitrate, c.peakMax), c.peak) << c.bitrate << " " << c.peakMax;
  struct BufCase {
    std::uint32_t bitrate, ms, bytes;
  };
  const BufCase bufs[] = {
      {16000000, 0, 2000}, {16000000, 1, 2000}, {16000000, 1000, 2000000}, {4294967295u, 4294967295u, 4294967295u},
      {7, 1000, 0},
  };
  for (const auto& c : bufs) EXPECT_EQ(bufferFor(c.bitrate, c.ms), c.bytes) << c.bitrate << " " << c.ms;
}

TEST(Stats, LineArithmetic) {
  StatsWindow w;
  auto t0 = Clock::time_point{} + std::chrono::seconds(100);
  w.restart(t0);
  w.addUnit(100000, true);
  for (int i = 0; i < 29; ++i) w.addUnit(10000, false);
  w.addLatency(std::chrono::microseconds(4000));
  w.addLatency(std::chrono::microseconds(6000));
  EXPECT_FALSE(w.check(t0 + std::chrono::milliseconds(999), 16000000));
  auto line = w.check(t0 + std::chrono::milliseconds(1250), 16000000);
  ASSERT_TRUE(line);
  // 390000 bytes in 1.25 s: 2496 kbps; 30 units: 24 fps; avg 13000/1024; max 100000/1024.
  EXPECT_EQ(*line,
            "[stats] out=2496kbps fps=24 avg=12.7KB max=97.7KB idr=1 idr_kb=97.7 target=16000kbps enc_ms=5.0/6.0");
  EXPECT_EQ(w.units, 0u);
  EXPECT_EQ(w.start, t0 + std::chrono::milliseconds(1250));
  auto empty = w.check(t0 + std::chrono::milliseconds(2250), 2500999);
  EXPECT_EQ(*empty, "[stats] out=0kbps fps=0 avg=0.0KB max=0.0KB idr=0 idr_kb=0.0 target=2500kbps enc_ms=-");
}

TEST(Stats, RoundsHalvesAwayFromZero) {
  StatsWindow w;
  w.units = 5;    // 5 units in 2 s: 2.5 → 3
  w.bytes = 125;  // 1000 bits in 2 s: 0.5 kbps → 1
  EXPECT_EQ(formatStats(w, 2.0, 0).substr(0, 21), "[stats] out=1kbps fps");
  EXPECT_NE(formatStats(w, 2.0, 0).find("fps=3 "), std::string::npos);
}

TEST(DisplayList, JsonAndOrder) {
  std::vector<DisplayInfo> list = {{0, 0, 1280, 720, false, 1}, {1280, 0, 1920, 1080, true, 2}};
  primaryFirst(list);
  EXPECT_EQ(displayListJson(list),
            "[{\"index\":0,\"name\":\"Display 1\",\"width\":1920,\"height\":1080,\"primary\":true},"
            "{\"index\":1,\"name\":\"Display 2\",\"width\":1280,\"height\":720,\"primary\":false}]");
  EXPECT_EQ(displayListJson({}), "[]");
}

TEST(Ltr, IdentifiersFromTheClock) {
  EXPECT_EQ(initialLtrId(-5), 1u);
  EXPECT_EQ(initialLtrId(0), 1u);
  EXPECT_EQ(initialLtrId(4000000000ll), 1u);
  EXPECT_EQ(initialLtrId(4000000123ll), 123u);
  EXPECT_EQ(initialLtrId(1700000000123ll), 123u);
  EXPECT_EQ(initialLtrId(1765000000000ll), 1765000000000ll % 4000000000ll);
}

TEST(Ltr, SlotsAcksRefreshAndIdr) {
  LtrState s;
  s.enabled = true;
  s.nextId = 10;
  auto stored = [](std::uint32_t slot, std::uint32_t refs = 0) { return LtrReport{(refs << 16) | slot, 0, 0, 0}; };
  EXPECT_EQ(s.metadata(0, true, stored(0), nullptr), "ltr=10");
  EXPECT_EQ(s.metadata(1, false, stored(0xFFFF), nullptr), "");
  EXPECT_EQ(s.metadata(2, false, stored(1), nullptr), "ltr=11");
  EXPECT_FALSE(s.newestAcknowledged());
  EXPECT_EQ(s.applyAcks({11, 99}), 2u);
  EXPECT_EQ(s.newestAcknowledged(), 1);
  EXPECT_EQ(s.applyAcks({10}), 1u);
  EXPECT_EQ(s.newestAcknowledged(), 1);  // 11 is newer than 10

  // A refresh picture that references slot 1 carries "refresh".
  s.refreshPending = true;
  s.refreshPicture = 3;
  EXPECT_EQ(s.metadata(3, false, stored(0, 0b10), nullptr), "ltr=12 refresh");
  EXPECT_EQ(s.newestAcknowledged(), 1);  // slot 0 is Marked again

  // A refresh that references a frame the host has not acknowledged (slot 0,
  // alone or next to the acknowledged one) is no refresh: a keyframe is owed.
  for (std::uint32_t refs : {0b01u, 0b11u, 0b100u}) {
    SCOPED_TRACE(refs);
    s.refreshPending = true;
    s.refreshPicture = 4;
    s.fallbackKeyframe = false;
    EXPECT_EQ(s.metadata(4, false, stored(0xFFFF, refs), nullptr), "");
    EXPECT_TRUE(s.fallbackKeyframe);
  }

  // A refresh that comes out without a long-term reference owes a keyframe.
  s.refreshPending = true;
  s.refreshPicture = 4;
  std::string diag;
  EXPECT_EQ(s.metadata(4, false, stored(0xFFFF), &diag), "");
  EXPECT_TRUE(s.fallbackKeyframe);
  EXPECT_EQ(diag, "[ltr] refresh frame did not reference an LTR (info=Some(65535)); falling back to IDR");
  s.refreshPending = true;
  s.refreshPicture = 5;
  EXPECT_EQ(s.metadata(5, false, LtrReport{}, &diag), "");
  EXPECT_EQ(diag, "[ltr] refresh frame did not reference an LTR (info=None); falling back to IDR");

  // An IDR empties both slots: an old acknowledgement no longer matches.
  EXPECT_EQ(s.metadata(6, true, stored(0xFFFF), nullptr), "");
  EXPECT_EQ(s.applyAcks({11}), 0u);
  EXPECT_FALSE(s.newestAcknowledged());
}

TEST(Ltr, SlotToMark) {
  using St = LtrSlotState;
  struct Case {
    LtrSlot a, b;
    int expected;
  };
  const Case cases[] = {
      {{1, St::Empty}, {2, St::Empty}, 0},
      {{1, St::Marked}, {2, St::Empty}, 1},
      {{10, St::Acknowledged}, {12, St::Acknowledged}, 0},  // keeps 12, the newest acknowledged
      {{12, St::Acknowledged}, {10, St::Acknowledged}, 1},
      {{10, St::Acknowledged}, {12, St::Marked}, 1},  // never the only acknowledged frame
      {{10, St::Marked}, {12, St::Marked}, 0},        // none acknowledged: the older
      {{12, St::Marked}, {10, St::Marked}, 1},
  };
  for (const Case& c : cases) {
    LtrState s;
    s.enabled = true;
    s.slots[0] = c.a;
    s.slots[1] = c.b;
    EXPECT_EQ(s.slotToMark(), c.expected) << c.a.id << " " << c.b.id;
  }
}

TEST(Ltr, DisabledProducesNothing) {
  LtrState s;
  EXPECT_EQ(s.metadata(0, true, LtrReport{0u, 0, 0, 0}, nullptr), "");
  EXPECT_FALSE(s.newestAcknowledged());
}

TEST(Ltr, IdentifierWrapsPastZero) {
  LtrState s;
  s.enabled = true;
  s.nextId = 4294967295u;
  EXPECT_EQ(s.metadata(0, false, LtrReport{0u, 0, 0, 0}, nullptr), "ltr=4294967295");
  EXPECT_EQ(s.metadata(1, false, LtrReport{1u, 0, 0, 0}, nullptr), "ltr=1");
}

}  // namespace
