#include "transport/webrtc_gst.h"

#include <agent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/log.h"
#include "app/timing.h"
#include "transport/cc_gst.h"
#include "transport/conn_checks.h"
#include "transport/gst_channel.h"
#include "transport/gst_ptr.h"
#include "transport/gst_reaper.h"
#include "transport/gst_send.h"
#include "transport/gst_stats.h"
#include "transport/ice_path_log.h"
#include "transport/liveness.h"
#include "transport/rtx_history.h"
#include "transport/sdp_edit.h"
#include "transport/track.h"

namespace norvale {
namespace {

using sclock = std::chrono::steady_clock;

// ---- ICE agent defaults ---------------------------------------------------
// webrtcbin creates its libnice agent itself and offers no switch for UPnP, which would
// multicast SSDP discovery on every connection; it is turned off on every agent as it is
// constructed. libnice's consent freshness stays off: under a few percent of random loss
// it fails a healthy connection after one unanswered keep-alive check. A vanished device
// is found by the traffic monitor instead (disconnected after 6 s, failed after 25 s).
void (*origAgentConstructed)(GObject*) = nullptr;

// ICE runs over IPv4 only: the agent is given the IPv4 addresses of the interfaces that
// are up (loopback aside), so it never gathers, checks or selects an IPv6 path. Without
// any such address it is left to find its own and the answer drops what is not IPv4.
void addIPv4Addresses(NiceAgent* agent) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_sockaddr(&addr, i->ifa_addr);
    nice_agent_add_local_address(agent, &addr);
  }
  freeifaddrs(list);
}

void agentConstructed(GObject* obj) {
  if (origAgentConstructed) origAgentConstructed(obj);
  g_object_set(obj, "upnp", FALSE, nullptr);
  addIPv4Addresses(NICE_AGENT(obj));
}

std::optional<pcState> stateOf(GstWebRTCPeerConnectionState st) {
  switch (st) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return pcState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return pcState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return pcState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return pcState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return pcState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return pcState::closed;
  }
  return std::nullopt;
}

// ---- peer connection ----------------------------------------------------------

class gstPeerConnection : public peerConnection, public std::enable_shared_from_this<gstPeerConnection> {
 public:
  explicit gstPeerConnection(const pcConfig& cfg) : cfg_(cfg) {}
  ~gstPeerConnection() override {
    // A connection that was never closed still has its checks running.
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    stopMonitor();
  }

  bool build(std::string& err) {
    pipeline_ = sinkObject(gst_pipeline_new(nullptr));
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      if (webrtc_) gst_object_unref(gst_object_ref_sink(webrtc_));
      webrtc_ = nullptr;
      err = "webrtcbin is not available";
      return false;
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (auto owned = adoptObject(ice)) g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
    g_signal_connect(pipeline_.get(), "deep-element-added", G_CALLBACK(onElementAdded), this);
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);  // the pipeline owns it from here
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannelCb), this);
    auto bus = adoptObject(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, this, nullptr);
    return true;
  }

  void addTrack(std::shared_ptr<rtpTrack> track) override { tracks_.push_back(std::move(track)); }
  void setCallbacks(pcCallbacks cb) override { cb_ = std::move(cb); }

  // Negotiation and teardown exclude each other (negMu_): teardown waits until the step in
  // progress has ended, and every step first checks whether the connection is closing,
  // so nothing is bound to, started on or awaited from a pipeline that is being released.
  std::string negotiate(const std::string& offered, std::chrono::milliseconds timeout, std::string& answer) override {
    std::lock_guard<std::mutex> neg(negMu_);
    const std::string offer = bundleOfferSDP(offered);
    const auto medias = parseOffer(offer).media;
    if (!step("tracks")) return closedDuringSetup;
    const int ccExt = cfg_.estimators ? transportCCExtension(medias) : 0;
    for (auto& track : tracks_) {
      for (auto& m : medias) {
        if (m.kind != track->kind()) continue;
        std::string profile;
        int pt = track->kind() == "video" ? chooseH264(m, profile) : chooseOpus(m);
        if (pt < 0) continue;
        if (!addSendPad(track, pt, profile, m, ccExt)) return "could not add the " + track->kind() + " track";
        break;
      }
    }
    if (!step("start")) return closedDuringSetup;
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return "WebRTC pipeline failed to start";

    GstSDPMessage* parsed = nullptr;
    bool sdpOK = gst_sdp_message_new_from_text(offer.c_str(), &parsed) == GST_SDP_OK;
    gstSDPPtr sdp(parsed);
    if (!sdpOK) return "invalid offer SDP";
    gstDescriptionPtr desc(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release()));
    if (std::string err = callPromise("set-remote-description", desc.get(), nullptr); !err.empty()) return err;

    gstDescriptionPtr ans;
    if (std::string err = callPromise("create-answer", nullptr, &ans); !err.empty()) return err;
    if (!ans) return "failed to create answer";
    if (std::string err = callPromise("set-local-description", ans.get(), nullptr); !err.empty()) return err;
    startEstimator(ccExt);
    watchFeedback(medias.size());

    if (!step("gathering")) return closedDuringSetup;
    {
      std::unique_lock<std::mutex> lk(mu_);
      bool done = cv_.wait_for(lk, timeout, [&] { return gatheringDone_ || closing_; });
      if (closing_) return closedDuringSetup;
      if (!done) return "ICE gathering timed out";
    }
    if (!step("answer")) return closedDuringSetup;
    GstWebRTCSessionDescription* rawLocal = nullptr;
    g_object_get(webrtc_, "local-description", &rawLocal, nullptr);
    gstDescriptionPtr local(rawLocal);
    if (!local) return "missing local description";
    gCharPtr text(gst_sdp_message_as_text(local->sdp));
    answer = fixAnswerSDP(text ? text.get() : "");
    if (answer.empty()) return "missing local description";
    {
      // Started under negMu_ and only while open: teardown then always finds it.
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return closedDuringSetup;
      startMonitor();
    }
    return "";
  }

  void close() override {
    gstPromisePtr pending;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      closing_ = true;
      pending = std::move(pending_);
    }
    cv_.notify_all();
    // A reply that would come after the pipeline stops never comes: the wait ends now.
    if (pending) gst_promise_interrupt(pending.get());
    reapLater([self = shared_from_this()] { self->teardown(); });
  }

 private:
  static constexpr const char* closedDuringSetup = "connection closed during setup";

  // True when negotiation may go on to the named step.
  bool step(const char* name) {
    if (cfg_.stepHook) cfg_.stepHook(name);
    return !isClosing();
  }

  bool isClosing() {
    std::lock_guard<std::mutex> lk(mu_);
    return closing_;
  }

  bool addSendPad(const std::shared_ptr<rtpTrack>& track, int pt, const std::string& profile, const sdpMedia& m,
                  int ccExt) {
    const bool video = track->kind() == "video";
    rtpExtIds ext{.transportSeq = static_cast<uint8_t>(ccExt)};
    sendExtensions negotiated{.transportCC = m.twccExt};
    // Video frames are shown as soon as they are decoded, where the device offers it.
    if (video && m.playoutExt >= 1 && m.playoutExt <= 14 && m.playoutExt != m.twccExt) {
      negotiated.playoutDelay = m.playoutExt;
      ext.playoutDelay = static_cast<uint8_t>(m.playoutExt);
    }
    gstCapsPtr caps = sendCaps(track->kind(), pt, profile, track->ssrc(), negotiated);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps.get(), "block",
                 FALSE, "max-bytes", static_cast<guint64>(64) << 20, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), src);  // the pipeline owns it from here
    GstPadTemplate* tmpl = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    auto sinkPad = adoptObject(gst_element_request_pad(webrtc_, tmpl, nullptr, caps.get()));
    if (!sinkPad) return false;
    auto srcPad = adoptObject(gst_element_get_static_pad(src, "src"));
    bool linked = gst_pad_link(srcPad.get(), sinkPad.get()) == GST_PAD_LINK_OK;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkPad.get(), "transceiver", &trans, nullptr);
    if (auto owned = adoptObject(trans))
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
    if (video) videoSSRC_ = track->ssrc();
    // The tracks form the stream every device sees as the host's.
    g_object_set(sinkPad.get(), "msid", "norvale-host", nullptr);
    if (!linked) return false;
    track->bind(cfg_.id, newAppsrcSink(src, track->kind(), cfg_.logTag, ext), static_cast<uint8_t>(pt));
    bound_.push_back(track);
    return true;
  }

  std::string callPromise(const char* signal, GstWebRTCSessionDescription* desc, gstDescriptionPtr* out) {
    if (!step(signal)) return closedDuringSetup;
    gstPromisePtr p(gst_promise_new());
    {
      // close() interrupts the promise in flight.
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return closedDuringSetup;
      pending_.reset(gst_promise_ref(p.get()));
    }
    g_signal_emit_by_name(webrtc_, signal, desc, p.get());
    GstPromiseResult r = gst_promise_wait(p.get());
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_.reset();
    }
    const GstStructure* reply = r == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p.get()) : nullptr;
    if (r != GST_PROMISE_RESULT_REPLIED)
      return isClosing() ? closedDuringSetup : std::string(signal) + " was interrupted";
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      gErrorPtr owned(e);
      return e ? e->message : std::string(signal) + " failed";
    }
    if (out && reply) {
      GstWebRTCSessionDescription* d = nullptr;
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
      out->reset(d);
    }
    return "";
  }

  // State reports, in order, to the peer; `next` decides under the lock what to report.
  void report(const std::function<std::optional<pcState>()>& next) {
    std::lock_guard<std::mutex> elk(emitMu_);
    std::optional<pcState> s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      bool wasConnected = live_.everConnected();
      s = next();
      if (!wasConnected && live_.everConnected()) touch();
    }
    if (!s) return;
    if (*s == pcState::disconnected || *s == pcState::failed) path_->logDrop(pcStateText(*s));
    if (cb_.onState) cb_.onState(*s);
  }

  void stackState(pcState s) {
    report([&] { return live_.stackState(s); });
  }

  void touch() {
    lastRx_.store(std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now().time_since_epoch()).count());
  }

  // Looks at the device's traffic every 200 ms until the connection closes, on the task
  // all connections share (under mu_). The check holds no reference to the connection:
  // teardown, which holds one and runs on the reaper's task, removes it and so waits for
  // a call in progress; so does the destructor of a connection that was never closed.
  void startMonitor() {
    monitor_ = sharedConnectionChecks().add([this, tick = 0]() mutable {
      if (isClosing()) return;
      watchPath(tick++ % 5 == 0);
      report([&] {
        auto last = sclock::time_point(std::chrono::milliseconds(lastRx_.load()));
        return live_.tick(sclock::now(), last);
      });
    });
  }

  // Ends the checks; idempotent.
  void stopMonitor() {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = std::exchange(monitor_, 0);
    }
    if (id) sharedConnectionChecks().remove(id);
  }

  // The ICE path: statistics are asked for once a second (ask), without waiting (the check
  // task is shared); the reply is kept and read by the next check, which logs a newly
  // selected pair (or a change of pair). The latest report serves the drop line, which is
  // written on the stack's own task and therefore must not wait for it.
  void watchPath(bool ask) {
    iceStatsReport r;
    bool fresh;
    {
      std::lock_guard<std::mutex> lk(stats_->mu);
      fresh = std::exchange(stats_->fresh, false);
      if (fresh) r = stats_->latest;
    }
    if (fresh) {
      if (auto sel = selectedPair(r); sel && sel != path_->pair()) path_->selected(*sel);
      sizeRtxHistory(r);
    }
    if (!ask || isClosing()) return;
    {
      std::lock_guard<std::mutex> lk(stats_->mu);
      auto now = sclock::now();
      if (stats_->asking && now - stats_->askedAt < statsRetryAfter) return;
      stats_->asking = true;
      stats_->askedAt = now;
    }
    requestStatsAsync(webrtc_, [box = stats_](iceStatsReport rep) {
      std::lock_guard<std::mutex> lk(box->mu);
      box->latest = std::move(rep);
      box->fresh = true;
      box->asking = false;
    });
  }

  // Sizes the retransmission history to the device's round trip (from its receiver reports).
  void sizeRtxHistory(const iceStatsReport& r) {
    double rtt = 0;
    for (auto& e : r)
      if (e.type == "remote-inbound-rtp") rtt = std::max(rtt, e.number("round-trip-time"));
    if (rtt <= 0) return;
    auto next = rtxHistoryFor(rtt);
    gstObjectPtr<GstElement> rtx;
    {
      std::lock_guard<std::mutex> lk(rtxMu_);
      if (!rtx_ || !rtxHistoryChanged(rtxHistory_, next)) return;
      rtxHistory_ = next;
      rtx = refObject(rtx_.get());
    }
    g_object_set(rtx.get(), "max-size-time", static_cast<guint>(next.count()), nullptr);
  }

  bool latestStats(iceStatsReport& r) {
    {
      std::lock_guard<std::mutex> lk(stats_->mu);
      r = stats_->latest;
    }
    if (r.empty()) return false;
    // The device's traffic as the watchdog last saw it.
    int64_t rx = lastRx_.load();
    if (rx > 0) {
      auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now().time_since_epoch()).count() - rx;
      auto unixMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      for (auto& e : r)
        if (e.type == "candidate-pair") e.num["last-request-received-timestamp"] = static_cast<double>(unixMs - ago);
    }
    return true;
  }

  void teardown() {
    std::lock_guard<std::mutex> neg(negMu_);
    stopMonitor();
    for (auto& t : bound_) t->unbind(cfg_.id);
    bound_.clear();
    {
      std::lock_guard<std::mutex> lk(chMu_);
      for (auto& [ptr, ch] : channels_) ch->closed = true;
    }
    for (auto& session : sessions_) g_signal_handlers_disconnect_by_data(session.get(), this);
    sessions_.clear();
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (pipeline_) {
      g_signal_handlers_disconnect_by_data(pipeline_.get(), this);
      gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
      auto bus = adoptObject(gst_element_get_bus(pipeline_.get()));
      gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    }
    {
      std::lock_guard<std::mutex> lk(rtxMu_);
      rtx_.reset();
    }
    std::lock_guard<std::mutex> lk(chMu_);
    channels_.clear();
  }

  std::shared_ptr<gstDataChannel> channelFor(GstWebRTCDataChannel* raw) {
    std::lock_guard<std::mutex> lk(chMu_);
    auto it = channels_.find(raw);
    return it == channels_.end() ? nullptr : it->second;
  }

  void channelOpened(const std::shared_ptr<gstDataChannel>& ch) {
    std::call_once(ch->opened, [&] {
      if (!isClosing() && cb_.onOpen) cb_.onOpen(ch);
    });
  }

  // ---- GLib callbacks ----
  static void onElementAdded(GstBin*, GstBin*, GstElement* el, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    GstElementFactory* f = gst_element_get_factory(el);
    if (f && strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "rtprtxsend") == 0) {
      // The history starts at the size for an unknown round trip; the checks resize it.
      g_object_set(el, "max-size-time", static_cast<guint>(rtxHistoryUnknown.count()), "max-size-packets",
                   rtxHistoryMaxPackets, nullptr);
      std::lock_guard<std::mutex> lk(self->rtxMu_);
      self->rtx_ = refObject(el);
      self->rtxHistory_ = rtxHistoryUnknown;
      return;
    }
    if (!f || strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "nicesrc") != 0) return;
    auto pad = adoptObject(gst_element_get_static_pad(el, "src"));
    if (!pad) return;
    auto types = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    gst_pad_add_probe(pad.get(), types, onReceived, self, nullptr);
  }

  static GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo*, gpointer user) {
    static_cast<gstPeerConnection*>(user)->touch();
    return GST_PAD_PROBE_OK;
  }

  // Every RTCP feedback packet, before the session's own rate limit of key-unit requests;
  // only picture-loss indications for the video track start a recovery (FIR does not).
  static void onFeedback(GObject*, guint type, guint fbtype, guint, guint mediaSSRC, GstBuffer* fci, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    if (self->est_) feedTWCC(*self->est_, type, fbtype, fci);
    if (type != GST_RTCP_TYPE_PSFB || fbtype != GST_RTCP_PSFB_TYPE_PLI) return;
    if (self->videoSSRC_ == 0 || mediaSSRC != self->videoSSRC_) return;
    if (!self->isClosing() && self->cb_.onPictureLoss) self->cb_.onPictureLoss();
  }

  // Subscribes to the feedback of every RTP session the answer created (one with BUNDLE).
  void watchFeedback(size_t sessions) {
    auto rtpbin = adoptObject(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
    if (!rtpbin) return;
    for (guint id = 0; id < sessions; id++) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
      if (!session) continue;
      g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(onFeedback), this);
      sessions_.emplace_back(session);
    }
  }

  // The connection's send-side estimator (with a negotiated transport-wide extension),
  // handed to the bitrate drive.
  void startEstimator(int ccExt) {
    if (ccExt <= 0 || !cfg_.estimators) return;
    auto rtpbin = adoptObject(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
    if (!rtpbin) return;
    gccConfig c;
    c.initialBps = cfg_.ceiling > 0 ? cfg_.ceiling : 8'000'000;
    auto est = std::make_shared<gccEstimator>(c);
    watchSentPackets(rtpbin.get(), est, static_cast<uint8_t>(ccExt));
    est_ = est;
    cfg_.estimators->offer(est);
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    GstWebRTCICEGatheringState st;
    g_object_get(webrtc, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->gatheringDone_ = true;
    }
    self->cv_.notify_all();
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer user) {
    GstWebRTCPeerConnectionState st;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    if (auto s = stateOf(st)) static_cast<gstPeerConnection*>(user)->stackState(*s);
  }

  static void onDataChannelCb(GstElement*, GstWebRTCDataChannel* raw, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    auto ch = std::make_shared<gstDataChannel>(raw);
    {
      std::lock_guard<std::mutex> lk(self->chMu_);
      self->channels_[raw] = ch;
    }
    self->touch();
    if (self->cb_.onDataChannel && !self->isClosing()) self->cb_.onDataChannel(ch);
    g_signal_connect(raw, "on-open", G_CALLBACK(onChannelOpen), self);
    g_signal_connect(raw, "on-message-string", G_CALLBACK(onChannelMessage), self);
    g_signal_connect(raw, "on-close", G_CALLBACK(onChannelClose), self);
    GstWebRTCDataChannelState st;
    g_object_get(raw, "ready-state", &st, nullptr);
    if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) self->channelOpened(ch);
  }

  static void onChannelOpen(GstWebRTCDataChannel* raw, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    if (auto ch = self->channelFor(raw)) self->channelOpened(ch);
  }

  static void onChannelMessage(GstWebRTCDataChannel* raw, gchar* str, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    self->touch();
    auto ch = self->channelFor(raw);
    if (!ch || !str || self->isClosing() || !self->cb_.onMessage) return;
    // A message can arrive before the open notification; the channel is usable then.
    self->channelOpened(ch);
    self->cb_.onMessage(ch, str);
  }

  static void onChannelClose(GstWebRTCDataChannel* raw, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    if (auto ch = self->channelFor(raw)) ch->closed = true;
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer user) {
    // A dropped message is the handler's to free. Kept, every message would hold a
    // reference to the element that posted it, and the pipeline (with its ICE thread,
    // sockets and buffers) would never be freed.
    gstMessagePtr owned(msg);
    auto* self = static_cast<gstPeerConnection*>(user);
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return GST_BUS_DROP;
    GError* e = nullptr;
    gchar* d = nullptr;
    gst_message_parse_error(msg, &e, &d);
    gErrorPtr err(e);
    gCharPtr dbg(d);
    std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
    // A device that closes its connection ends the SCTP association; nothing else
    // reports a graceful close.
    if (src.find("sctp") != std::string::npos)
      self->stackState(pcState::closed);
    else if (!self->isClosing())
      logLine(self->cfg_.logTag + ": WebRTC pipeline error from " + src + ": " + (err ? err->message : ""));
    return GST_BUS_DROP;
  }

  pcConfig cfg_;
  pcCallbacks cb_;
  std::vector<std::shared_ptr<rtpTrack>> tracks_, bound_;
  gstObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  uint64_t monitor_ = 0;          // the connection's checks (under mu_), 0 when not running
  std::atomic<int64_t> lastRx_{0};
  std::unique_ptr<icePathLog> path_ = watchICEPath(cfg_.logTag, [this](iceStatsReport& r) { return latestStats(r); });
  // The latest statistics; shared with a reply that may come after the connection is gone.
  struct statsBox {
    std::mutex mu;
    iceStatsReport latest;
    bool fresh = false;  // not yet looked at by the checks
    // A request without its reply yet: another is asked only when that one is this old, so
    // a stalled engine collects at most one request per that time, not one a second.
    bool asking = false;
    sclock::time_point askedAt;
  };
  static constexpr std::chrono::seconds statsRetryAfter{5};
  std::shared_ptr<statsBox> stats_ = std::make_shared<statsBox>();

  // Lock order: negMu_, then emitMu_, then mu_, then the shared checks' own lock; chMu_
  // and the statistics' lock alone; rtxMu_ alone.
  std::mutex negMu_;  // one negotiation step or the teardown at a time
  std::mutex emitMu_;
  std::mutex mu_;
  gstPromisePtr pending_;  // the promise negotiate waits for
  uint32_t videoSSRC_ = 0;
  std::vector<gObjectPtr<GObject>> sessions_;  // RTP sessions whose feedback is watched
  std::shared_ptr<gccEstimator> est_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool gatheringDone_ = false;
  connectionLiveness live_{scaled(std::chrono::milliseconds(6000)), scaled(std::chrono::milliseconds(25000))};

  std::mutex chMu_;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<gstDataChannel>> channels_;

  std::mutex rtxMu_;              // guards rtx_ and rtxHistory_
  gstObjectPtr<GstElement> rtx_;  // the video's retransmission sender, once the answer made it
  std::chrono::milliseconds rtxHistory_{0};
};

// The engine's plugins: WebRTC with its ICE, DTLS, SRTP and SCTP, the RTP session and its
// helpers, and the core's bins and elements and the app source the tracks are fed through.
constexpr const char* enginePlugins[] = {"staticelements", "coreelements", "app",  "webrtc",     "nice",
                                         "dtls",           "srtp",         "sctp", "rtpmanager", "rtp"};

// GStreamer's registry describes every installed plugin, over a megabyte of records on a
// machine with the usual plugin sets. The host drops all but its engine's own from this
// process's registry (the cache on disk stays as it is), so no other plugin is ever loaded.
void keepEnginePluginsOnly() {
  GstRegistry* reg = gst_registry_get();
  GList* plugins = gst_registry_get_plugin_list(reg);
  for (GList* l = plugins; l; l = l->next) {
    auto* plugin = GST_PLUGIN(l->data);
    const char* name = gst_plugin_get_name(plugin);
    bool keep = false;
    for (const char* p : enginePlugins) keep = keep || (name && strcmp(name, p) == 0);
    if (!keep) gst_registry_remove_plugin(reg, plugin);
  }
  gst_plugin_list_free(plugins);
}

}  // namespace

bool gstWebRTCInit(std::string& err) {
  static std::once_flag once;
  static std::string initErr;
  std::call_once(once, [] {
    GError* e = nullptr;
    bool ok = gst_init_check(nullptr, nullptr, &e);
    gErrorPtr owned(e);
    if (!ok) {
      initErr = e ? e->message : "GStreamer could not be initialised";
      return;
    }
    keepEnginePluginsOnly();
    for (const char* f : {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlsenc", "sctpenc", "rtpbin"}) {
      if (!adoptObject(gst_element_factory_find(f))) {
        initErr = std::string("GStreamer element ") + f + " is missing";
        return;
      }
    }
    auto* klass = G_OBJECT_CLASS(g_type_class_ref(NICE_TYPE_AGENT));
    origAgentConstructed = klass->constructed;
    klass->constructed = agentConstructed;
  });
  err = initErr;
  return initErr.empty();
}

std::shared_ptr<peerConnection> newGstPeerConnection(const pcConfig& cfg, std::string& err) {
  if (!gstWebRTCInit(err)) return nullptr;
  auto pc = std::make_shared<gstPeerConnection>(cfg);
  if (!pc->build(err)) return nullptr;
  return pc;
}

void gstWebRTCDrain(std::chrono::milliseconds limit) { drainReaper(limit); }

}  // namespace norvale
