#include "transport/gst_channel.h"

namespace norvale {

gstDataChannel::gstDataChannel(GstWebRTCDataChannel* ch) : ch_(refObject(ch)) {
  gchar* l = nullptr;
  g_object_get(ch_.get(), "label", &l, nullptr);
  gCharPtr owned(l);
  label_ = l ? l : "";
}

bool gstDataChannel::send(const std::string& text) {
  if (closed.load()) return false;
  GstWebRTCDataChannelState st;
  g_object_get(ch_.get(), "ready-state", &st, nullptr);
  if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_string_full(ch_.get(), text.c_str(), &err);
  gErrorPtr owned(err);
  return ok;
}

}  // namespace norvale
