// Owning pointers for the GStreamer and GLib objects the WebRTC glue holds: each releases
// its object with the library's own release function when it goes out of scope.
#pragma once
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace norvale {

template <auto release>
struct gstRelease {
  template <class T>
  void operator()(T* p) const {
    if (p) release(p);
  }
};

// Elements, pads, buses, clocks and other GstObjects (one reference each).
template <class T>
using gstObjectPtr = std::unique_ptr<T, gstRelease<gst_object_unref>>;
// Plain GObjects, such as the RTP sessions of rtpbin.
template <class T>
using gObjectPtr = std::unique_ptr<T, gstRelease<g_object_unref>>;
// Caps, buffers, messages and promises are mini objects. (Their own release functions are
// inline in the headers, which would give these types internal linkage.)
struct gstMiniRelease {
  template <class T>
  void operator()(T* p) const {
    if (p) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
  }
};
using gstCapsPtr = std::unique_ptr<GstCaps, gstMiniRelease>;
using gstBufferPtr = std::unique_ptr<GstBuffer, gstMiniRelease>;
using gstPromisePtr = std::unique_ptr<GstPromise, gstMiniRelease>;
using gstMessagePtr = std::unique_ptr<GstMessage, gstMiniRelease>;
using gstStructurePtr = std::unique_ptr<GstStructure, gstRelease<gst_structure_free>>;
using gstSDPPtr = std::unique_ptr<GstSDPMessage, gstRelease<gst_sdp_message_free>>;
using gstDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, gstRelease<gst_webrtc_session_description_free>>;
using gErrorPtr = std::unique_ptr<GError, gstRelease<g_error_free>>;
using gCharPtr = std::unique_ptr<gchar, gstRelease<g_free>>;

// Takes over a reference the caller already holds (a "transfer full" return).
template <class T>
gstObjectPtr<T> adoptObject(T* p) {
  return gstObjectPtr<T>(p);
}
// Takes a reference of its own.
template <class T>
gstObjectPtr<T> refObject(T* p) {
  return gstObjectPtr<T>(p ? static_cast<T*>(gst_object_ref(p)) : nullptr);
}
// Owns a new object whose reference is still floating (as element constructors return it).
template <class T>
gstObjectPtr<T> sinkObject(T* p) {
  return gstObjectPtr<T>(p ? static_cast<T*>(gst_object_ref_sink(p)) : nullptr);
}

}  // namespace norvale
