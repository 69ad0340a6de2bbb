#include "transport/cc_gst.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <chrono>
#include <span>

namespace norvale {

namespace {

constexpr unsigned rtpfbTransportCC = 15;

struct sentWatch {
  std::shared_ptr<gccEstimator> est;
  uint8_t extId;
};

void recordBuffer(const sentWatch& w, GstBuffer* b, int64_t now) {
  GstMapInfo mi;
  if (!gst_buffer_map(b, &mi, GST_MAP_READ)) return;
  uint16_t seq;
  if (readTransportSeq(std::span<const uint8_t>(mi.data, mi.size), w.extId, seq))
    w.est->onPacketSent(seq, mi.size + gccEstimator::wireOverheadBytes, now);
  gst_buffer_unmap(b, &mi);
}

GstPadProbeReturn onSent(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* w = static_cast<sentWatch*>(user);
  int64_t now = ccClockUs();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    recordBuffer(*w, GST_PAD_PROBE_INFO_BUFFER(info), now);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); i++) recordBuffer(*w, gst_buffer_list_get(list, i), now);
  }
  return GST_PAD_PROBE_OK;
}

// A NACK reaches the retransmitter as an upstream request event from the session's send
// sink; the requests the estimator does not allow are dropped there.
GstPadProbeReturn onRetransmissionRequest(GstPad*, GstPadProbeInfo* info, gpointer user) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(ev);
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  auto* w = static_cast<sentWatch*>(user);
  return w->est->allowRetransmission(ccClockUs()) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void addProbe(GstPad* pad, const std::shared_ptr<gccEstimator>& est, uint8_t extId) {
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onSent, new sentWatch{est, extId}, [](gpointer p) { delete static_cast<sentWatch*>(p); });
  // rtpbin's pad is a ghost of the session's send source; its send sink is where the
  // requests leave.
  GstPad* target = GST_IS_GHOST_PAD(pad) ? gst_ghost_pad_get_target(GST_GHOST_PAD(pad)) : nullptr;
  GstElement* session = target ? gst_pad_get_parent_element(target) : nullptr;
  if (GstPad* sink = session ? gst_element_get_static_pad(session, "send_rtp_sink") : nullptr) {
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onRetransmissionRequest, new sentWatch{est, extId},
                      [](gpointer p) { delete static_cast<sentWatch*>(p); });
    gst_object_unref(sink);
  }
  if (session) gst_object_unref(session);
  if (target) gst_object_unref(target);
}

}  // namespace

int64_t ccClockUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watchSentPackets(GstElement* rtpbin, std::shared_ptr<gccEstimator> est, uint8_t extId) {
  if (GstPad* pad = gst_element_get_static_pad(rtpbin, "send_rtp_src_0")) {
    addProbe(pad, est, extId);
    gst_object_unref(pad);
    return;
  }
  // The session's source pad appears once its sink is linked.
  struct later {
    std::shared_ptr<gccEstimator> est;
    uint8_t extId;
  };
  g_signal_connect_data(
      rtpbin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer user) {
        auto* l = static_cast<later*>(user);
        gchar* name = gst_pad_get_name(pad);
        if (name && g_str_equal(name, "send_rtp_src_0")) addProbe(pad, l->est, l->extId);
        g_free(name);
      }),
      new later{std::move(est), extId}, [](gpointer p, GClosure*) { delete static_cast<later*>(p); },
      static_cast<GConnectFlags>(0));
}

void feedTWCC(gccEstimator& est, unsigned type, unsigned fbtype, GstBuffer* fci) {
  if (type != GST_RTCP_TYPE_RTPFB || fbtype != rtpfbTransportCC || !fci) return;
  int64_t now = ccClockUs();
  GstMapInfo mi;
  if (!gst_buffer_map(fci, &mi, GST_MAP_READ)) return;
  twccFeedback fb;
  bool ok = parseTWCCFeedback(std::span<const uint8_t>(mi.data, mi.size), fb);
  gst_buffer_unmap(fci, &mi);
  if (ok) est.onFeedback(fb, now);
}

}  // namespace norvale
