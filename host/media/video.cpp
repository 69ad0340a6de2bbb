#include "media/video.h"

#include "media/annexb.h"
#include "media/stage_log.h"
#include "transport/pacer.h"
#include "transport/track.h"

namespace norvale {

using namespace std::chrono;

std::function<void(std::span<const rtpPacket>)> trackWriter(std::shared_ptr<rtpTrack> track) {
  if (videoStageLog* stages = videoStageLog::get())
    return [track, stages](std::span<const rtpPacket> p) {
      stages->handing(p);
      track->writeRTPs(p);
    };
  return [track](std::span<const rtpPacket> p) { track->writeRTPs(p); };
}

nanoseconds frameDuration(std::optional<nanoseconds> elapsed, int fps) {
  int64_t interval = 1000000000LL / std::max(fps, 1);
  if (!elapsed) return nanoseconds(interval);
  int64_t e = elapsed->count();
  int64_t diff = e - interval;
  int64_t q = interval / 4;
  if (-q < diff && diff < q) return nanoseconds(interval);
  if (e < interval / 2) return nanoseconds(interval / 2);
  return nanoseconds(std::min<int64_t>(e, 10000000000LL));
}

videoWriter::videoWriter(std::shared_ptr<rtpTrack> track, rtpPacer* pacer, hooks h)
    : write_(trackWriter(std::move(track))),
      pacer_(pacer),
      hooks_(std::move(h)),
      packetizer_(96, videoSSRC, randomSequenceStart(), randomTimestampStart()) {}

std::string videoWriter::writeVideoAU(std::span<const uint8_t> au, int fps, steady_clock::time_point now) {
  sent_ += static_cast<int64_t>(au.size());
  std::optional<nanoseconds> elapsed;
  if (lastAUAt_) elapsed = duration_cast<nanoseconds>(now - *lastAUAt_);
  nanoseconds dur = frameDuration(elapsed, fps);
  lastAUAt_ = now;

  std::vector<uint8_t> rest;
  ltrMeta meta = takeLTRMeta(au, rest);
  if (annexBHasIDR(rest) && hooks_.resetAcks) hooks_.resetAcks();

  auto samples = static_cast<uint32_t>(static_cast<double>(dur.count()) / 1e9 * 90000.0);
  auto packets = packetizer_.packetize(payloader_.payload(rest), samples);
  videoStageLog* stages = videoStageLog::get();
  if (stages && !packets.empty()) stages->unitRead(rtpTimestampOf(packets.front()));
  if (!packets.empty() && (meta.hasId || meta.refresh) && hooks_.ltrOn && hooks_.ltrOn() && hooks_.announce)
    hooks_.announce(ltrMessage(meta, rtpTimestampOf(packets.front())));
  if (pacer_) {
    if (!pacer_->push(std::move(packets))) return "pacer closed";
    return "";
  }
  write_(packets);
  return "";
}

}  // namespace norvale
