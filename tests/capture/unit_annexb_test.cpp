#include <gtest/gtest.h>

#include "annexb.h"
#include "h264_syntax.h"

#include <optional>

using namespace norvale::capture;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes SC4 = {0, 0, 0, 1}, SC3 = {0, 0, 1};
const Bytes AUD = {0x09, 0xF0}, SPS = {0x67, 0x4D, 0x00, 0x1F, 0xAB}, PPS = {0x68, 0xEE, 0x3C, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21}, PSLICE = {0x41, 0x9A, 0x02};
const Bytes END = {0, 0, 0, 1, 0x09, 0xF0};

struct Writer {
  std::vector<Bytes> writes;
  AnnexBWriter writer{[this](std::span<const std::uint8_t> b) {
    writes.emplace_back(b.begin(), b.end());
    return true;
  }};
};

TEST(AnnexBWriter, Cases) {
  Writer w;
  struct Step {
    const char* name;
    Bytes in;
    std::string meta;
    Bytes out;
  };
  const std::vector<Step> steps = {
      {"IDR with its own parameter sets passes unchanged", cat({SC4, SPS, SC4, PPS, SC4, IDR}), "",
       cat({SC4, SPS, SC4, PPS, SC4, IDR, END})},
      {"leading delimiter removed (4-byte start code kept)", cat({SC4, AUD, SC4, PSLICE}), "", cat({SC4, PSLICE, END})},
      {"leading delimiter with 3-byte start codes", cat({SC3, AUD, SC3, PSLICE}), "", cat({SC3, PSLICE, END})},
      {"IDR without parameter sets gets the cached ones", cat({SC3, IDR}), "",
       cat({SC4, SPS, SC4, PPS, SC3, IDR, END})},
      {"delimiter only", cat({SC4, AUD}), "", END},
      {"non-IDR never gets parameter sets", cat({SC4, PSLICE}), "", cat({SC4, PSLICE, END})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    w.writer.write(s.in, s.meta);
    ASSERT_FALSE(w.writes.empty());
    EXPECT_EQ(w.writes.back(), s.out);
  }
  EXPECT_EQ(w.writes.size(), steps.size());  // one write (and flush) per access unit
}

TEST(AnnexBWriter, IdrBeforeAnyParameterSetIsWrittenAsIs) {
  Writer w;
  w.writer.write(cat({SC4, IDR}), "");
  EXPECT_EQ(w.writes.back(), cat({SC4, IDR, END}));
}

TEST(AnnexBWriter, MetadataSeiComesFirst) {
  Writer w;
  w.writer.write(cat({SC4, AUD}), "ltr=7 refresh");
  Bytes sei = {0, 0, 0, 1, 0x06, 0x05, 16 + 13};
  for (char c : std::string("NorvaleLTRmeta01ltr=7 refresh")) sei.push_back(static_cast<std::uint8_t>(c));
  sei.push_back(0x80);
  EXPECT_EQ(w.writes.back(), cat({sei, END}));
}

TEST(AnnexBWriter, WriteFailureIsReported) {
  AnnexBWriter writer([](std::span<const std::uint8_t>) {
    errno = EPIPE;
    return false;
  });
  try {
    writer.write(cat({SC4, PSLICE}), "");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("stdout write failed: ", 0), 0u);
  }
}

TEST(LtrSei, ByteLayout) {
  struct Case {
    std::string text;
  };
  for (std::string text : {"ltr=1", "refresh", "ltr=4294967295 refresh"}) {
    Bytes out;
    appendLtrSei(out, text);
    ASSERT_EQ(out.size(), 24 + text.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0, 0, 0, 1, 0x06, 0x05, std::uint8_t(16 + text.size())}));
    EXPECT_EQ(std::string(out.begin() + 7, out.begin() + 23), "NorvaleLTRmeta01");
    EXPECT_EQ(std::string(out.begin() + 23, out.end() - 1), text);
    EXPECT_EQ(out.back(), 0x80);
  }
}

TEST(AnnexB, ContainsIdr) {
  EXPECT_TRUE(containsIdr(cat({SC4, SPS, SC3, IDR})));
  EXPECT_FALSE(containsIdr(cat({SC4, SPS, SC3, PSLICE})));
  EXPECT_FALSE(containsIdr(Bytes{}));
}

// Writes H.264 header syntax: fixed-width fields and Exp-Golomb codes.
class BitWriter {
 public:
  BitWriter& bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& ue(std::uint32_t v) {
    const std::uint64_t code = static_cast<std::uint64_t>(v) + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    bits(0, len);
    return bits(code, len + 1);
  }
  BitWriter& se(std::int32_t v) {
    return ue(v > 0 ? 2 * static_cast<std::uint32_t>(v) - 1
                    : 2 * static_cast<std::uint32_t>(-static_cast<std::int64_t>(v)));
  }
  Bytes finish() {  // rbsp trailing bits; no start-code emulation occurs in these headers
    bit(1);
    while (n_ % 8) bit(0);
    return out_;
  }

 private:
  void bit(unsigned b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80 >> (n_ % 8));
    ++n_;
  }
  Bytes out_;
  std::size_t n_ = 0;
};

struct SpsFields {
  std::uint32_t id = 0, log2MaxFrameNumMinus4 = 0, pocType = 0, log2MaxPocLsbMinus4 = 2;
  std::uint32_t widthMbsMinus1 = 19, heightMbsMinus1 = 14;
  bool crop = false;
  std::uint32_t cropRight = 0;
  std::optional<std::int32_t> scalingDelta =
      std::nullopt;  // High profile with one scaling list starting with this delta
};

Bytes spsNal(const SpsFields& f) {
  BitWriter w;
  w.bits(0x67, 8).bits(f.scalingDelta ? 100 : 77, 8).bits(0, 8).bits(31, 8).ue(f.id);
  if (f.scalingDelta) {
    w.ue(1).ue(0).ue(0).bits(0, 1).bits(1, 1);  // 4:2:0, 8 bits, a scaling matrix
    w.bits(1, 1).se(*f.scalingDelta);           // the first list: one delta, then zeros end it
    for (int j = 1; j < 16; ++j) w.se(0);
    w.bits(0, 7);
  }
  w.ue(f.log2MaxFrameNumMinus4).ue(f.pocType);
  if (f.pocType == 0) w.ue(f.log2MaxPocLsbMinus4);
  w.ue(1).bits(0, 1).ue(f.widthMbsMinus1).ue(f.heightMbsMinus1).bits(1, 1).bits(1, 1);
  w.bits(f.crop, 1);
  if (f.crop) w.ue(0).ue(f.cropRight).ue(0).ue(0);
  return w.bits(0, 1).finish();
}

Bytes ppsNal(std::uint32_t id, std::uint32_t spsId) {
  BitWriter w;
  w.bits(0x68, 8).ue(id).ue(spsId).bits(0, 2).ue(0).ue(0).ue(0).bits(0, 3);
  return w.ue(0).ue(0).ue(0).bits(0, 3).finish();
}

// Header values of 2^31 and more must be refused, not turned into negative
// numbers that pass the range checks and index the parameter-set tables.
TEST(H264Syntax, HeaderValuesOutOfRange) {
  const std::uint32_t big = 0x80000000u, huge = 0xFFFFFFFEu;
  auto parsed = parseSps(spsNal({}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 320);
  EXPECT_EQ(parsed->height, 240);
  struct Case {
    const char* name;
    SpsFields f;
  };
  auto high = parseSps(spsNal({.scalingDelta = 8}));
  ASSERT_TRUE(high);
  EXPECT_EQ(high->profileIdc, 100);
  EXPECT_EQ(high->width, 320);
  const Case bad[] = {
      {"scaling delta 2^30", {.scalingDelta = 1 << 30}},
      {"scaling delta -(2^31-1)", {.scalingDelta = INT32_MIN + 1}},
      {"scaling delta 128", {.scalingDelta = 128}},
      {"sps id 2^31", {.id = big}},
      {"sps id 32", {.id = 32}},
      {"log2_max_frame_num 2^31", {.log2MaxFrameNumMinus4 = big}},
      {"log2_max_frame_num 17", {.log2MaxFrameNumMinus4 = 13}},
      {"pic_order_cnt_type 2^31", {.pocType = big}},
      {"log2_max_poc_lsb 2^31", {.log2MaxPocLsbMinus4 = big}},
      {"width 2^31 macroblocks", {.widthMbsMinus1 = big}},
      {"height 2^32-1 macroblocks", {.heightMbsMinus1 = huge}},
      {"cropping 2^31", {.crop = true, .cropRight = big}},
      {"cropping wider than the picture", {.crop = true, .cropRight = 160}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseSps(spsNal(c.f)));
  }
  EXPECT_TRUE(parsePps(ppsNal(255, 31)));
  EXPECT_FALSE(parsePps(ppsNal(big, 0)));
  EXPECT_FALSE(parsePps(ppsNal(0, big)));
  EXPECT_FALSE(parsePps(ppsNal(huge, 0)));

  // The analyser keeps the good sets and skips the bad ones.
  H264Analyzer analyzer;
  EXPECT_FALSE(analyzer.analyze(cat({SC4, spsNal({.id = big}), SC4, ppsNal(big, big), SC4, PSLICE})));
  EXPECT_FALSE(analyzer.lastSps().valid);
}

}  // namespace
