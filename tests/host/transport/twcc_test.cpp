// Transport-cc feedback parsing and the transport-wide number's header extension.
#include <gtest/gtest.h>

#include "transport/rtp_ext.h"
#include "transport/twcc.h"

namespace norvale {
namespace {

struct fbCase {
  const char* name;
  std::vector<uint8_t> fci;
  bool ok;
  // (received, arrival µs) per packet when ok.
  std::vector<std::pair<bool, int64_t>> packets;
};

TEST(TWCC, FeedbackTable) {
  const std::vector<fbCase> table = {
      {"run of three small deltas",
       {0x00, 0x64, 0x00, 0x03, 0x00, 0x00, 0x10, 0x07, 0x20, 0x03, 0x04, 0x08, 0x00, 0x00},
       true,
       {{true, 1000}, {true, 3000}, {true, 3000}}},
      {"two-bit vector: small, lost, large negative delta",
       {0x00, 0x64, 0x00, 0x03, 0x00, 0x00, 0x10, 0x07, 0xD2, 0x00, 0x10, 0xFF, 0xFC},
       true,
       {{true, 4000}, {false, 0}, {true, 3000}}},
      {"one-bit vector of two received",
       {0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x01, 0x02},
       true,
       {{true, 250}, {true, 750}}},
      {"a run of lost packets needs no delta",
       {0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
       true,
       {{false, 0}, {false, 0}, {false, 0}, {false, 0}}},
      {"delta missing", {0x00, 0x64, 0x00, 0x03, 0x00, 0x00, 0x10, 0x07, 0x20, 0x03, 0x04, 0x08}, false, {}},
      {"reserved symbol in a run", {0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x10, 0x07, 0x60, 0x01, 0x04}, false, {}},
      {"reserved symbol in a two-bit vector",
       {0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x10, 0x07, 0xF0, 0x00, 0x04},
       false,
       {}},
      {"empty run", {0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x10, 0x07, 0x20, 0x00, 0x04}, false, {}},
      {"no packets", {0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x10, 0x07}, false, {}},
      {"chunk missing", {0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x10, 0x07}, false, {}},
      {"shorter than the fixed part", {0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x10}, false, {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    twccFeedback fb;
    ASSERT_EQ(parseTWCCFeedback(c.fci, fb), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(fb.packets.size(), c.packets.size());
    for (size_t i = 0; i < c.packets.size(); i++) {
      EXPECT_EQ(fb.packets[i].seq, static_cast<uint16_t>(fb.baseSeq + i));
      EXPECT_EQ(fb.packets[i].received, c.packets[i].first);
      if (c.packets[i].first) {
        EXPECT_EQ(fb.packets[i].arrivalUs, c.packets[i].second);
      }
    }
  }
  twccFeedback fb;
  ASSERT_TRUE(parseTWCCFeedback(table[0].fci, fb));
  EXPECT_EQ(fb.baseSeq, 100);
  EXPECT_EQ(fb.referenceTime, 0x10u);
  EXPECT_EQ(fb.feedbackCount, 7);
  ASSERT_TRUE(parseTWCCFeedback(table[2].fci, fb));
  EXPECT_EQ(fb.packets[1].seq, 0);  // the numbers wrap
}

std::vector<uint8_t> rtp(uint8_t firstByte, size_t csrcs, std::vector<uint8_t> rest) {
  std::vector<uint8_t> p = {firstByte, 102, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  p.resize(12 + 4 * csrcs, 0x11);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

std::vector<uint8_t> slotted(const std::vector<uint8_t>& p, uint8_t id) {
  std::vector<uint8_t> out(extendedSize(p, {.transportSeq = id}));
  writeWithExtensions(p, {.transportSeq = id}, out.data());
  return out;
}

TEST(TWCC, SlotIsAddedWhereTheStackCanStampIt) {
  // Plain packet and one with a CSRC: the slot goes after the CSRCs, the payload follows.
  for (size_t csrcs : {0u, 1u}) {
    auto p = rtp(static_cast<uint8_t>(0x80 | csrcs), csrcs, {1, 2, 3});
    auto s = slotted(p, 3);
    ASSERT_EQ(s.size(), p.size() + 8);
    EXPECT_EQ(s[0], p[0] | 0x10);
    size_t h = 12 + 4 * csrcs;
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + h, s.begin() + h + 8),
              (std::vector<uint8_t>{0xBE, 0xDE, 0, 1, 0x31, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(s.end() - 3, s.end()), (std::vector<uint8_t>{1, 2, 3}));
    uint16_t seq = 1;
    ASSERT_TRUE(readTransportSeq(s, 3, seq));
    EXPECT_EQ(seq, 0);
    s[h + 5] = 0xAB, s[h + 6] = 0xCD;  // what the stack writes
    ASSERT_TRUE(readTransportSeq(s, 3, seq));
    EXPECT_EQ(seq, 0xABCD);
    EXPECT_FALSE(readTransportSeq(s, 4, seq));
  }
  // Left as they are: a packet with an extension, a bad id, a packet that is not RTP.
  const std::vector<std::pair<std::vector<uint8_t>, uint8_t>> unchanged = {{rtp(0x90, 0, {0xBE, 0xDE, 0, 0}), 3},
                                                                           {rtp(0x80, 0, {1}), 0},
                                                                           {rtp(0x80, 0, {1}), 15},
                                                                           {{0x80, 1, 2}, 3},
                                                                           {rtp(0x40, 0, {1}), 3},
                                                                           {rtp(0x8F, 0, {1}), 3}};
  for (auto& [p, id] : unchanged) EXPECT_EQ(slotted(p, id), p);
}

TEST(TWCC, ReadingTheNumberFromForeignExtensions) {
  uint16_t seq = 0;
  // Padding, another element of three bytes, then ours.
  auto p = rtp(0x90, 0, {0xBE, 0xDE, 0, 2, 0x00, 0x12, 9, 9, 9, 0x51, 0x01, 0x02});
  ASSERT_TRUE(readTransportSeq(p, 5, seq));
  EXPECT_EQ(seq, 0x0102);
  // A two-byte-header profile, a length beyond the packet, an element cut off, id 15.
  for (auto bad : {rtp(0x90, 0, {0x10, 0x00, 0, 1, 0x51, 1, 2, 0}), rtp(0x90, 0, {0xBE, 0xDE, 0, 3, 0x51, 1, 2, 0}),
                   rtp(0x90, 0, {0xBE, 0xDE, 0, 1, 0x11, 9, 9, 0x51}), rtp(0x90, 0, {0xBE, 0xDE, 0, 1, 0xF0, 0, 0, 0})})
    EXPECT_FALSE(readTransportSeq(bad, 5, seq));
}

}  // namespace
}  // namespace norvale
