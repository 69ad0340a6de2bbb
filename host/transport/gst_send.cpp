#include "transport/gst_send.h"

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>

#include "app/log.h"
#include "transport/sdp_edit.h"

namespace norvale {
namespace {

constexpr guint64 maxQueuedPackets = 512;  // per peer and track

class appsrcSink : public rtpSink {
 public:
  appsrcSink(GstElement* src, std::string what, std::string tag, rtpExtIds ext)
      : src_(refObject(src)), what_(std::move(what)), tag_(std::move(tag)), ext_(ext) {}

  void pushRTP(const uint8_t* pkt, size_t n, uint8_t pt) override {
    if (full(1)) return;
    if (auto b = copyPacket(pkt, n, pt, ext_)) gst_app_src_push_buffer(appsrc(), b.release());
  }

  void pushRTPs(std::span<const rtpPacket> pkts, uint8_t pt) override {
    pushList(pkts.size(), [&](size_t i) { return copyPacket(pkts[i].data(), pkts[i].size(), pt, ext_); });
  }

  void pushShared(const std::shared_ptr<const std::vector<rtpPacket>>& pkts, uint8_t pt) override {
    pushList(pkts->size(), [&](size_t i) { return sharePacket(pkts, i, pt, ext_); });
  }

 private:
  // Pushes n packets, made by make(i), as one item; their buffers carry the running time
  // themselves, as do-timestamp gives a single buffer.
  template <typename Make>
  void pushList(size_t n, Make make) {
    if (n == 0 || full(n)) return;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (auto clock = adoptObject(gst_element_get_clock(src_.get())))
      pts = gst_clock_get_time(clock.get()) - gst_element_get_base_time(src_.get());
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(n));
    for (size_t i = 0; i < n; i++) {
      auto b = make(i);
      if (!b) continue;
      GST_BUFFER_PTS(b.get()) = pts;
      gst_buffer_list_add(list, b.release());
    }
    gst_app_src_push_buffer_list(appsrc(), list);
  }

  GstAppSrc* appsrc() const { return GST_APP_SRC(src_.get()); }

  // True when the peer's queue has no room for n more packets; they are dropped and
  // counted, and the count is logged at most once every 10 s.
  bool full(size_t n) {
    if (gst_app_src_get_current_level_buffers(appsrc()) < maxQueuedPackets) return false;
    uint64_t total = dropped_.fetch_add(n) + n;
    int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = lastLog_.load();
    if (nowMs - last >= 10000 && lastLog_.compare_exchange_strong(last, nowMs))
      logLine(tag_ + ": " + what_ +
              sfmt(" queue full, %llu packets dropped for this device so far", static_cast<unsigned long long>(total)));
    return true;
  }

  // A buffer of `size` bytes that `write` fills, with the peer's negotiated payload type;
  // null if it cannot be written.
  template <class Write>
  static gstBufferPtr writtenPacket(size_t size, uint8_t pt, Write&& write) {
    gstBufferPtr b(gst_buffer_new_allocate(nullptr, size, nullptr));
    GstMapInfo mi;
    if (!b || !gst_buffer_map(b.get(), &mi, GST_MAP_WRITE)) return nullptr;
    write(mi.data);
    mi.data[1] = static_cast<uint8_t>((mi.data[1] & 0x80) | (pt & 0x7F));
    gst_buffer_unmap(b.get(), &mi);
    return b;
  }

  // A copy of the packet for the peer.
  static gstBufferPtr copyPacket(const uint8_t* pkt, size_t n, uint8_t pt, rtpExtIds ext) {
    std::span<const uint8_t> in(pkt, n);
    return writtenPacket(extendedSize(in, ext), pt, [&](uint8_t* out) { writeWithExtensions(in, ext, out); });
  }

  // The packet as two memory blocks: the peer's own header (its payload type and extension
  // elements) and the payload, which refers to the shared bytes and keeps them alive. The
  // stack writes only to the header (the transport-wide number); a writer of the payload
  // would get a copy, as the block is read-only.
  static gstBufferPtr sharePacket(const std::shared_ptr<const std::vector<rtpPacket>>& pkts, size_t i, uint8_t pt,
                                  rtpExtIds ext) {
    const rtpPacket& pkt = (*pkts)[i];
    size_t from = payloadOffset(pkt);
    size_t head = extendedHeaderSize(pkt, ext);
    if (head == 0) return copyPacket(pkt.data(), pkt.size(), pt, ext);
    gstBufferPtr b = writtenPacket(head, pt, [&](uint8_t* out) { writeExtendedHeader(pkt, ext, out); });
    if (b && pkt.size() > from) {
      auto* keep = new std::shared_ptr<const std::vector<rtpPacket>>(pkts);
      gst_buffer_append_memory(
          b.get(), gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(pkt.data()), pkt.size(), from,
                                          pkt.size() - from, keep, [](gpointer k) {
                                            delete static_cast<std::shared_ptr<const std::vector<rtpPacket>>*>(k);
                                          }));
    }
    return b;
  }

  gstObjectPtr<GstElement> src_;
  std::string what_, tag_;
  const rtpExtIds ext_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> lastLog_{-100000};
};

}  // namespace

gstCapsPtr sendCaps(const std::string& kind, int pt, const std::string& profile, uint32_t ssrc, sendExtensions ext) {
  gstCapsPtr caps;
  if (kind == "video") {
    caps.reset(gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "payload",
        G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
        G_TYPE_STRING, profile.c_str(), "level-asymmetry-allowed", G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN,
        TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-goog-remb",
        G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  } else {
    caps.reset(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                   "OPUS", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 48000,
                                   "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                                   "useinbandfec", G_TYPE_STRING, "1", "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                                   "ssrc", G_TYPE_UINT, ssrc, nullptr));
  }
  if (ext.transportCC > 0) {
    std::string key = "extmap-" + std::to_string(ext.transportCC);
    gst_caps_set_simple(caps.get(), key.c_str(), G_TYPE_STRING, transportCCURI, nullptr);
  }
  if (ext.playoutDelay > 0) {
    std::string key = "extmap-" + std::to_string(ext.playoutDelay);
    gst_caps_set_simple(caps.get(), key.c_str(), G_TYPE_STRING, playoutDelayURI, nullptr);
  }
  return caps;
}

std::shared_ptr<rtpSink> newAppsrcSink(GstElement* src, std::string what, std::string tag, rtpExtIds ext) {
  return std::make_shared<appsrcSink>(src, std::move(what), std::move(tag), ext);
}

}  // namespace norvale
