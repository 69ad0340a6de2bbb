// Just enough H.264 syntax parsing to learn, from an encoded access unit, how
// it uses long-term reference frames: which long-term slot the picture's
// marking fills and which long-term frames its slices reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace norvale::capture {

struct SpsInfo {
  bool valid = false;
  int id = 0;
  int profileIdc = 0;
  int chromaFormatIdc = 1;
  bool separateColourPlane = false;
  int log2MaxFrameNum = 4;
  int picOrderCntType = 0;
  int log2MaxPocLsb = 4;
  bool deltaPicOrderAlwaysZero = false;
  bool frameMbsOnly = true;
  int width = 0, height = 0;  // after cropping
};

struct PpsInfo {
  bool valid = false;
  int id = 0;
  int spsId = 0;
  bool bottomFieldPicOrderPresent = false;
  int numRefIdxL0Default = 1;
  int numRefIdxL1Default = 1;
  bool weightedPred = false;
  int weightedBipredIdc = 0;
  bool redundantPicCntPresent = false;
};

// What one access unit says about long-term references.
struct LtrUsage {
  bool idr = false;
  std::uint32_t idrPicId = 0;
  std::uint32_t frameNum = 0;
  int storedSlot = -1;                // long_term_frame_idx assigned by this picture's marking
  std::uint32_t storedFrameNum = 0;   // frame_num of the picture stored there
  std::uint32_t referencedSlots = 0;  // bitmap of long_term_pic_num referenced in list 0/1
  // The 32-bit form: low 16 bits the slot stored (0xFFFF for none), high 16 bits the bitmap.
  std::uint32_t info() const;
};

std::optional<SpsInfo> parseSps(std::span<const std::uint8_t> nal);  // nal starts at the header byte
std::optional<PpsInfo> parsePps(std::span<const std::uint8_t> nal);

// Keeps the parameter sets seen so far and analyses access units.
class H264Analyzer {
 public:
  // Returns nothing when the unit has no slice or a slice header cannot be read.
  std::optional<LtrUsage> analyze(std::span<const std::uint8_t> accessUnit);
  // The sequence parameter set seen last (not valid before the first).
  const SpsInfo& lastSps() const { return sps_[lastSps_]; }

 private:
  int lastSps_ = 0;
  SpsInfo sps_[32];
  PpsInfo pps_[256];
};

}  // namespace norvale::capture
