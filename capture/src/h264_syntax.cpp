#include "h264_syntax.h"

#include <algorithm>
#include <array>

#include "annexb.h"

namespace norvale::capture {

namespace {

// Reads bits from the RBSP of a NAL unit (emulation prevention bytes removed)
// held in a fixed buffer: headers are short, so only the beginning is needed.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> nal) {
    int zeros = 0;
    for (std::size_t i = 0; i < nal.size() && size_ < buf_.size(); ++i) {
      std::uint8_t b = nal[i];
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      buf_[size_++] = b;
    }
  }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  std::uint32_t bit() {
    if (pos_ >= size_ * 8) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = (buf_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return v;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    int leading = 0;
    while (bit() == 0) {
      if (!ok_ || ++leading > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (leading == 0) return 0;
    return static_cast<std::uint32_t>((1ull << leading) - 1 + bits(leading));
  }
  std::int32_t se() {
    std::uint32_t k = ue();
    return (k & 1) ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::array<std::uint8_t, 512> buf_{};
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      const std::int32_t delta = r.se();
      if (delta < -128 || delta > 127) {  // delta_scale's range
        r.fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

}  // namespace

std::uint32_t LtrUsage::info() const {
  std::uint32_t low = storedSlot >= 0 && storedSlot < 0xFFFF ? static_cast<std::uint32_t>(storedSlot) : 0xFFFFu;
  return ((referencedSlots & 0xFFFFu) << 16) | low;
}

std::optional<SpsInfo> parseSps(std::span<const std::uint8_t> nal) {
  BitReader r(nal);
  r.bits(8);  // NAL header
  SpsInfo s;
  s.profileIdc = static_cast<int>(r.bits(8));
  r.bits(16);  // constraint flags, level
  // Every Exp-Golomb value is range-checked as read, before it becomes an int:
  // values of 2^31 and more would otherwise turn negative and pass the checks.
  const std::uint32_t id = r.ue();
  if (id > 31) return std::nullopt;
  s.id = static_cast<int>(id);
  static const int kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), s.profileIdc) != std::end(kHigh)) {
    const std::uint32_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    s.chromaFormatIdc = static_cast<int>(chroma);
    if (s.chromaFormatIdc == 3) s.separateColourPlane = r.bit();
    r.ue();
    r.ue();
    r.bit();
    if (r.bit()) {
      int lists = s.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i)
        if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
    }
  }
  const std::uint32_t log2MaxFrameNumMinus4 = r.ue();
  if (log2MaxFrameNumMinus4 > 12) return std::nullopt;
  s.log2MaxFrameNum = static_cast<int>(log2MaxFrameNumMinus4) + 4;
  const std::uint32_t pocType = r.ue();
  if (pocType > 2) return std::nullopt;
  s.picOrderCntType = static_cast<int>(pocType);
  if (s.picOrderCntType == 0) {
    const std::uint32_t log2MaxPocLsbMinus4 = r.ue();
    if (log2MaxPocLsbMinus4 > 12) return std::nullopt;
    s.log2MaxPocLsb = static_cast<int>(log2MaxPocLsbMinus4) + 4;
  } else if (s.picOrderCntType == 1) {
    s.deltaPicOrderAlwaysZero = r.bit();
    r.se();
    r.se();
    std::uint32_t cycle = r.ue();
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  // Picture sizes in macroblocks; 2^16 pixels on a side is far beyond any level.
  constexpr std::uint32_t kMaxSizeInMbs = 4096;
  const std::uint32_t wMbsMinus1 = r.ue(), hUnitsMinus1 = r.ue();
  if (wMbsMinus1 >= kMaxSizeInMbs || hUnitsMinus1 >= kMaxSizeInMbs) return std::nullopt;
  s.frameMbsOnly = r.bit();
  if (!s.frameMbsOnly) r.bit();
  r.bit();  // direct_8x8_inference_flag
  const std::int64_t fullWidth = (static_cast<std::int64_t>(wMbsMinus1) + 1) * 16;
  const std::int64_t fullHeight = (static_cast<std::int64_t>(hUnitsMinus1) + 1) * 16 * (s.frameMbsOnly ? 1 : 2);
  std::int64_t width = fullWidth, height = fullHeight;
  if (r.bit()) {  // frame_cropping_flag
    const std::int64_t l = r.ue(), rt = r.ue(), t = r.ue(), b = r.ue();
    int cropX = s.chromaFormatIdc == 0 || s.separateColourPlane ? 1 : (s.chromaFormatIdc == 3 ? 1 : 2);
    int cropY = (s.chromaFormatIdc == 1 && !s.separateColourPlane ? 2 : 1) * (s.frameMbsOnly ? 1 : 2);
    width -= cropX * (l + rt);
    height -= cropY * (t + b);
    if (width <= 0 || height <= 0) return std::nullopt;
  }
  s.width = static_cast<int>(width);
  s.height = static_cast<int>(height);
  if (!r.ok()) return std::nullopt;
  s.valid = true;
  return s;
}

std::optional<PpsInfo> parsePps(std::span<const std::uint8_t> nal) {
  BitReader r(nal);
  r.bits(8);
  PpsInfo p;
  const std::uint32_t id = r.ue(), spsId = r.ue();
  if (id > 255 || spsId > 31) return std::nullopt;
  p.id = static_cast<int>(id);
  p.spsId = static_cast<int>(spsId);
  r.bit();  // entropy_coding_mode_flag
  p.bottomFieldPicOrderPresent = r.bit();
  if (r.ue() != 0) return std::nullopt;  // slice groups are not used by any encoder here
  const std::uint32_t refsL0Minus1 = r.ue(), refsL1Minus1 = r.ue();
  if (refsL0Minus1 > 31 || refsL1Minus1 > 31) return std::nullopt;
  p.numRefIdxL0Default = static_cast<int>(refsL0Minus1) + 1;
  p.numRefIdxL1Default = static_cast<int>(refsL1Minus1) + 1;
  p.weightedPred = r.bit();
  p.weightedBipredIdc = static_cast<int>(r.bits(2));
  r.se();
  r.se();
  r.se();
  r.bit();  // deblocking_filter_control_present_flag
  r.bit();  // constrained_intra_pred_flag
  p.redundantPicCntPresent = r.bit();
  if (!r.ok()) return std::nullopt;
  p.valid = true;
  return p;
}

std::optional<LtrUsage> H264Analyzer::analyze(std::span<const std::uint8_t> au) {
  std::optional<LtrUsage> result;
  bool failed = false;
  forEachNal(au, [&](const NalUnit& n) {
    auto nal = au.subspan(n.payload, n.end - n.payload);
    int type = nal[0] & 0x1F;
    if (type == 7) {
      if (auto s = parseSps(nal)) {
        sps_[s->id] = *s;
        lastSps_ = s->id;
      }
      return;
    }
    if (type == 8) {
      if (auto p = parsePps(nal)) pps_[p->id] = *p;
      return;
    }
    if ((type != 1 && type != 5) || result || failed) return;  // the first slice speaks for the picture
    int nalRefIdc = (nal[0] >> 5) & 3;
    BitReader r(nal);
    r.bits(8);
    r.ue();  // first_mb_in_slice
    std::uint32_t sliceType = r.ue() % 5;
    std::uint32_t ppsId = r.ue();
    if (!r.ok() || ppsId > 255 || !pps_[ppsId].valid || !sps_[pps_[ppsId].spsId].valid) {
      failed = true;
      return;
    }
    const PpsInfo& pps = pps_[ppsId];
    const SpsInfo& sps = sps_[pps.spsId];
    LtrUsage u;
    u.idr = type == 5;
    if (sps.separateColourPlane) r.bits(2);
    u.frameNum = r.bits(sps.log2MaxFrameNum);
    bool field = false;
    if (!sps.frameMbsOnly) {
      field = r.bit();
      if (field) r.bit();
    }
    if (u.idr) u.idrPicId = r.ue();
    if (sps.picOrderCntType == 0) {
      r.bits(sps.log2MaxPocLsb);
      if (pps.bottomFieldPicOrderPresent && !field) r.se();
    } else if (sps.picOrderCntType == 1 && !sps.deltaPicOrderAlwaysZero) {
      r.se();
      if (pps.bottomFieldPicOrderPresent && !field) r.se();
    }
    if (pps.redundantPicCntPresent) r.ue();
    const bool isB = sliceType == 1, isP = sliceType == 0 || sliceType == 3, isI = sliceType == 2 || sliceType == 4;
    if (isB) r.bit();
    if (isP || isB) {
      if (r.bit()) {
        r.ue();
        if (isB) r.ue();
      }
    }
    // ref_pic_list_modification()
    auto readModification = [&] {
      if (!r.bit()) return;
      for (int guard = 0; guard < 64 && r.ok(); ++guard) {
        std::uint32_t idc = r.ue();
        if (idc == 3) return;
        std::uint32_t value = r.ue();
        if (idc == 2 && value < 16) u.referencedSlots |= 1u << value;
      }
    };
    if (!isI) readModification();
    if (isB) readModification();
    if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
      failed = true;  // prediction weights are not produced by the encoders used here
      return;
    }
    if (nalRefIdc != 0) {
      const std::uint32_t maxFrameNum = 1u << sps.log2MaxFrameNum;
      if (u.idr) {
        r.bit();  // no_output_of_prior_pics_flag
        if (r.bit()) {
          u.storedSlot = 0;
          u.storedFrameNum = u.frameNum;
        }
      } else if (r.bit()) {
        for (int guard = 0; guard < 64 && r.ok(); ++guard) {
          std::uint32_t op = r.ue();
          if (op == 0) break;
          std::uint32_t diffMinus1 = 0;
          if (op == 1 || op == 3) diffMinus1 = r.ue();
          if (op == 2) r.ue();
          if (op == 3 || op == 6) {
            std::uint32_t idx = r.ue();
            u.storedSlot = idx < 0xFFFF ? static_cast<int>(idx) : 0xFFFF;
            // Operation 6 stores this picture; operation 3 stores an earlier
            // short-term picture, which the decoder holds once it has this one.
            u.storedFrameNum =
                op == 6 ? u.frameNum : (u.frameNum + maxFrameNum - (diffMinus1 + 1) % maxFrameNum) % maxFrameNum;
          }
          if (op == 4) r.ue();
        }
      }
    }
    if (!r.ok()) {
      failed = true;
      return;
    }
    result = u;
  });
  if (failed) return std::nullopt;
  return result;
}

}  // namespace norvale::capture
