// Extension elements added to a device's copy of a shared track's packet.
#include <gtest/gtest.h>

#include <vector>

#include "transport/rtp_ext.h"

namespace norvale {
namespace {

using bytes = std::vector<uint8_t>;

bytes rtp(uint8_t firstByte, std::vector<uint8_t> rest) {
  bytes p = {firstByte, 102, 0x12, 0x34, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  for (uint8_t b : rest) p.push_back(b);
  return p;
}

bytes extended(const bytes& p, rtpExtIds ids) {
  bytes out(extendedSize(p, ids));
  writeWithExtensions(p, ids, out.data());
  return out;
}

TEST(RTPExtensions, ElementsFollowTheHeaderInWholeWords) {
  struct tc {
    rtpExtIds ids;
    bytes block;  // what comes between the fixed header and the payload
  };
  const std::vector<tc> table = {
      {{.playoutDelay = 6}, {0xBE, 0xDE, 0, 1, 0x62, 0, 0, 0}},
      {{.transportSeq = 3}, {0xBE, 0xDE, 0, 1, 0x31, 0, 0, 0}},
      {{.transportSeq = 3, .playoutDelay = 14}, {0xBE, 0xDE, 0, 2, 0x31, 0, 0, 0xE2, 0, 0, 0, 0}},
  };
  const bytes payload = {0x7C, 0x85, 9};
  for (auto& t : table) {
    auto p = rtp(0x80, payload);
    auto e = extended(p, t.ids);
    ASSERT_EQ(e.size(), p.size() + t.block.size());
    EXPECT_EQ(e[0], 0x90);
    EXPECT_EQ(bytes(e.begin() + 1, e.begin() + 12), bytes(p.begin() + 1, p.begin() + 12));
    EXPECT_EQ(bytes(e.begin() + 12, e.end() - 3), t.block);
    EXPECT_EQ(bytes(e.end() - 3, e.end()), payload);
  }
}

TEST(RTPExtensions, NothingToAddOrNoRoomLeavesThePacketAsItIs) {
  const std::vector<std::pair<bytes, rtpExtIds>> table = {
      {rtp(0x80, {1, 2}), {}},                                       // the device offered neither
      {rtp(0x80, {1, 2}), {.transportSeq = 0, .playoutDelay = 15}},  // id out of range
      {rtp(0x90, {0xBE, 0xDE, 0, 0}), {.playoutDelay = 6}},          // already has an extension
      {{0x80, 1, 2}, {.playoutDelay = 6}},                           // not an RTP packet
      {rtp(0x8F, {1}), {.playoutDelay = 6}},                         // CSRCs beyond the end
  };
  for (auto& [p, ids] : table) EXPECT_EQ(extended(p, ids), p);
}

// A connection's copy in two parts, its own header and the payload it shares with the
// other connections: together the same bytes as the whole copy, or no split at all.
TEST(RTPExtensions, HeaderAndSharedPayloadMakeTheWholeCopy) {
  const std::vector<std::pair<bytes, rtpExtIds>> split = {
      {rtp(0x80, {0x7C, 0x85, 9}), {.transportSeq = 3, .playoutDelay = 14}},
      {rtp(0x80, {0x7C, 0x85, 9}), {}},
      {rtp(0x81, {0xEE, 0xEE, 0xEE, 0xEE, 0x7C}), {.playoutDelay = 6}},  // one CSRC
      {rtp(0x80, {}), {.transportSeq = 3}},                              // no payload
  };
  for (auto& [p, ids] : split) {
    size_t from = payloadOffset(p);
    bytes whole(extendedHeaderSize(p, ids));
    ASSERT_GT(whole.size(), 0u);
    writeExtendedHeader(p, ids, whole.data());
    whole.insert(whole.end(), p.begin() + static_cast<long>(from), p.end());
    EXPECT_EQ(whole, extended(p, ids));
  }
  const std::vector<bytes> whole = {rtp(0x90, {0xBE, 0xDE, 0, 0}), {0x80, 1, 2}, rtp(0x8F, {1})};
  for (auto& p : whole) {
    EXPECT_EQ(payloadOffset(p), 0u);
    EXPECT_EQ(extendedHeaderSize(p, {.transportSeq = 3}), 0u);
  }
}

}  // namespace
}  // namespace norvale
