#include "transport/webrtc_gst.h"

#include <agent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/rtp/gstrtcpbuffer.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "app/log.h"
#include "app/timing.h"
#include "transport/cc_gst.h"
#include "transport/ice_path_log.h"
#include "transport/liveness.h"
#include "transport/rtp_ext.h"
#include "transport/track.h"

namespace norvale {
namespace {

using sclock = std::chrono::steady_clock;

constexpr const char* twccURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr guint64 maxQueuedPackets = 512;  // per peer and track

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

// ---- teardown task ----------------------------------------------------------
// Stopping a pipeline waits for its streaming threads, so it never runs on one of them:
// closed connections are handed to this task.
class reaper {
 public:
  static reaper& get() {
    static reaper r;
    return r;
  }
  void enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    q_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, limit, [&] { return q_.empty() && !busy_; });
  }
  // At process exit: the queued teardowns run, then the task ends.
  ~reaper() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty() || stop_; });
      if (q_.empty()) return;
      auto fn = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      lk.unlock();
      fn();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// ---- offer inspection -------------------------------------------------------

struct offerMedia {
  std::string kind;
  std::vector<int> pts;
  std::map<int, std::string> rtpmap;  // pt → "H264/90000"
  std::map<int, std::string> fmtp;
  int twccExt = 0;
  int playoutExt = 0;
};

std::vector<std::string> sdpLines(const std::string& sdp) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(sdp);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<offerMedia> parseOffer(const std::string& sdp) {
  std::vector<offerMedia> out;
  for (auto& l : sdpLines(sdp)) {
    if (l.rfind("m=", 0) == 0) {
      offerMedia m;
      std::istringstream in(l.substr(2));
      std::string port, proto, fmt;
      in >> m.kind >> port >> proto;
      while (in >> fmt) m.pts.push_back(atoi(fmt.c_str()));
      out.push_back(std::move(m));
      continue;
    }
    if (out.empty()) continue;
    auto& m = out.back();
    auto attr = [&](const char* key, std::map<int, std::string>& dst) {
      std::string k = std::string("a=") + key + ":";
      if (l.rfind(k, 0) != 0) return;
      std::string rest = l.substr(k.size());
      auto sp = rest.find(' ');
      if (sp == std::string::npos) return;
      dst[atoi(rest.substr(0, sp).c_str())] = rest.substr(sp + 1);
    };
    attr("rtpmap", m.rtpmap);
    attr("fmtp", m.fmtp);
    if (l.rfind("a=extmap:", 0) == 0) {
      int id = atoi(l.c_str() + 9);
      if (l.find(twccURI) != std::string::npos) m.twccExt = id;
      else if (l.find(playoutDelayURI) != std::string::npos) m.playoutExt = id;
    }
  }
  return out;
}

std::string fmtpValue(const std::string& fmtp, const std::string& key) {
  std::istringstream in(fmtp);
  std::string part;
  while (std::getline(in, part, ';')) {
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  }
  return "";
}

bool caseEq(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// H.264 with packetization mode 1, 42e01f preferred, then 42001f, then any other profile.
int chooseH264(const offerMedia& m, std::string& profile) {
  int best = -1, bestRank = 99;
  for (int pt : m.pts) {
    auto r = m.rtpmap.find(pt);
    if (r == m.rtpmap.end() || !caseEq(r->second.substr(0, r->second.find('/')), "H264")) continue;
    auto f = m.fmtp.find(pt);
    std::string fm = f == m.fmtp.end() ? "" : f->second;
    if (fmtpValue(fm, "packetization-mode") != "1") continue;
    std::string plid = fmtpValue(fm, "profile-level-id");
    int rank = caseEq(plid, "42e01f") ? 0 : caseEq(plid, "42001f") ? 1 : 2;
    if (rank < bestRank) best = pt, bestRank = rank, profile = plid.empty() ? "42e01f" : plid;
  }
  return best;
}

int chooseOpus(const offerMedia& m) {
  for (int pt : m.pts) {
    auto r = m.rtpmap.find(pt);
    if (r != m.rtpmap.end() && caseEq(r->second.substr(0, r->second.find('/')), "opus")) return pt;
  }
  return -1;
}

// ---- one peer's input for one shared track ---------------------------------

class appsrcSink : public rtpSink {
 public:
  // Every packet gets the extension elements of ext (none when both ids are 0).
  appsrcSink(GstElement* src, std::string what, std::string tag, rtpExtIds ext)
      : src_(GST_ELEMENT(gst_object_ref(src))), what_(std::move(what)), tag_(std::move(tag)), ext_(ext) {}
  ~appsrcSink() override { gst_object_unref(src_); }

  void pushRTP(const uint8_t* pkt, size_t n, uint8_t pt) override {
    if (full(1)) return;
    if (GstBuffer* b = copyPacket(pkt, n, pt, ext_)) gst_app_src_push_buffer(GST_APP_SRC(src_), b);
  }

  void pushRTPs(std::span<const rtpPacket> pkts, uint8_t pt) override {
    if (full(pkts.size())) return;
    // The list is pushed as one item; its buffers carry the running time themselves,
    // as do-timestamp gives a single buffer.
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (GstClock* clock = gst_element_get_clock(src_)) {
      pts = gst_clock_get_time(clock) - gst_element_get_base_time(src_);
      gst_object_unref(clock);
    }
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(pkts.size()));
    for (const auto& p : pkts) {
      GstBuffer* b = copyPacket(p.data(), p.size(), pt, ext_);
      if (!b) continue;
      GST_BUFFER_PTS(b) = pts;
      gst_buffer_list_add(list, b);
    }
    gst_app_src_push_buffer_list(GST_APP_SRC(src_), list);
  }

 private:
  // True when the peer's queue has no room for n more packets; they are dropped and
  // counted, and the count is logged at most once every 10 s.
  bool full(size_t n) {
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(src_)) < maxQueuedPackets) return false;
    uint64_t total = dropped_.fetch_add(n) + n;
    auto now = sclock::now();
    int64_t last = lastLog_.load();
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (nowMs - last >= 10000 && lastLog_.compare_exchange_strong(last, nowMs))
      logLine(tag_ + ": " + what_ + sfmt(" queue full, %llu packets dropped for this device so far",
                                          static_cast<unsigned long long>(total)));
    return true;
  }

  // A copy of the packet with the peer's negotiated payload type; null if it cannot be
  // written.
  static GstBuffer* copyPacket(const uint8_t* pkt, size_t n, uint8_t pt, rtpExtIds ext) {
    std::span<const uint8_t> in(pkt, n);
    GstBuffer* b = gst_buffer_new_allocate(nullptr, extendedSize(in, ext), nullptr);
    GstMapInfo mi;
    if (!gst_buffer_map(b, &mi, GST_MAP_WRITE)) {
      gst_buffer_unref(b);
      return nullptr;
    }
    writeWithExtensions(in, ext, mi.data);
    mi.data[1] = static_cast<uint8_t>((mi.data[1] & 0x80) | (pt & 0x7F));
    gst_buffer_unmap(b, &mi);
    return b;
  }

  GstElement* src_;
  std::string what_, tag_;
  const rtpExtIds ext_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> lastLog_{-100000};
};

// ---- data channel -----------------------------------------------------------

class gstDataChannel : public dataChannel {
 public:
  explicit gstDataChannel(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
    gchar* l = nullptr;
    g_object_get(ch_, "label", &l, nullptr);
    label_ = l ? l : "";
    g_free(l);
  }
  ~gstDataChannel() override { gst_object_unref(ch_); }
  const std::string& label() const override { return label_; }
  bool send(const std::string& text) override {
    if (closed_.load()) return false;
    GstWebRTCDataChannelState st;
    g_object_get(ch_, "ready-state", &st, nullptr);
    if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
    GError* err = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_string_full(ch_, text.c_str(), &err);
    if (err) g_error_free(err);
    return ok;
  }
  GstWebRTCDataChannel* raw() const { return ch_; }
  std::once_flag opened;
  std::atomic<bool> closed_{false};

 private:
  GstWebRTCDataChannel* ch_;
  std::string label_;
};

// ---- peer connection ----------------------------------------------------------

class gstPeerConnection : public peerConnection, public std::enable_shared_from_this<gstPeerConnection> {
 public:
  explicit gstPeerConnection(const pcConfig& cfg) : cfg_(cfg) {}
  ~gstPeerConnection() override {
    if (monitor_.joinable()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        closing_ = true;
      }
      cv_.notify_all();
      monitor_.join();
    }
    if (pipeline_) gst_object_unref(pipeline_);
  }

  bool build(std::string& err) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
      err = "webrtcbin is not available";
      return false;
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
      gst_object_unref(ice);
    }
    g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(onElementAdded), this);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannelCb), this);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, onBusMessage, this, nullptr);
    gst_object_unref(bus);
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
    auto medias = parseOffer(offer);
    if (!step("tracks")) return closedDuringSetup;
    const int ccExt = ccExtension(medias);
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
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return "WebRTC pipeline failed to start";

    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) {
      if (sdp) gst_sdp_message_free(sdp);
      return "invalid offer SDP";
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    std::string err = callPromise("set-remote-description", desc, nullptr);
    gst_webrtc_session_description_free(desc);
    if (!err.empty()) return err;

    GstWebRTCSessionDescription* ans = nullptr;
    err = callPromise("create-answer", nullptr, &ans);
    if (!err.empty()) return err;
    if (!ans) return "failed to create answer";
    err = callPromise("set-local-description", ans, nullptr);
    gst_webrtc_session_description_free(ans);
    if (!err.empty()) return err;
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
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) return "missing local description";
    gchar* text = gst_sdp_message_as_text(local->sdp);
    answer = fixAnswerSDP(text ? text : "");
    g_free(text);
    gst_webrtc_session_description_free(local);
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
    GstPromise* pending = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      closing_ = true;
      pending = std::exchange(pending_, nullptr);
    }
    cv_.notify_all();
    // A reply that would come after the pipeline stops never comes: the wait ends now.
    if (pending) {
      gst_promise_interrupt(pending);
      gst_promise_unref(pending);
    }
    reaper::get().enqueue([self = shared_from_this()] { self->teardown(); });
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

  // With cc "gcc", the transport-wide extension id the device offered (0: none, and no
  // estimator).
  int ccExtension(const std::vector<offerMedia>& medias) const {
    if (cfg_.cc != "gcc") return 0;
    for (auto& m : medias)
      if (m.twccExt >= 1 && m.twccExt <= 14) return m.twccExt;
    return 0;
  }

  bool addSendPad(const std::shared_ptr<rtpTrack>& track, int pt, const std::string& profile, const offerMedia& m,
                  int ccExt) {
    GstCaps* caps;
    if (track->kind() == "video") {
      caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                                 "H264", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 90000,
                                 "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING,
                                 profile.c_str(), "level-asymmetry-allowed", G_TYPE_STRING, "1", "rtcp-fb-nack",
                                 G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir",
                                 G_TYPE_BOOLEAN, TRUE, "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE,
                                 "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, track->ssrc(),
                                 nullptr);
    } else {
      caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                 "OPUS", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT, 48000,
                                 "encoding-params", G_TYPE_STRING, "2", "minptime", G_TYPE_STRING, "10",
                                 "useinbandfec", G_TYPE_STRING, "1", "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE,
                                 "ssrc", G_TYPE_UINT, track->ssrc(), nullptr);
    }
    rtpExtIds ext{.transportSeq = static_cast<uint8_t>(ccExt)};
    if (m.twccExt > 0) {
      std::string key = "extmap-" + std::to_string(m.twccExt);
      gst_caps_set_simple(caps, key.c_str(), G_TYPE_STRING, twccURI, nullptr);
    }
    // Video frames are shown as soon as they are decoded, where the device offers it.
    if (track->kind() == "video" && m.playoutExt >= 1 && m.playoutExt <= 14 && m.playoutExt != m.twccExt) {
      std::string key = "extmap-" + std::to_string(m.playoutExt);
      gst_caps_set_simple(caps, key.c_str(), G_TYPE_STRING, playoutDelayURI, nullptr);
      ext.playoutDelay = static_cast<uint8_t>(m.playoutExt);
    }
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps, "block", FALSE,
                 "max-bytes", static_cast<guint64>(64) << 20, nullptr);
    gst_bin_add(GST_BIN(pipeline_), src);
    GstPadTemplate* tmpl = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    GstPad* sinkPad = gst_element_request_pad(webrtc_, tmpl, nullptr, caps);
    gst_caps_unref(caps);
    if (!sinkPad) return false;
    GstPad* srcPad = gst_element_get_static_pad(src, "src");
    bool linked = gst_pad_link(srcPad, sinkPad) == GST_PAD_LINK_OK;
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sinkPad, "transceiver", &trans, nullptr);
    if (trans) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE, nullptr);
      gst_object_unref(trans);
    }
    if (track->kind() == "video") videoSSRC_ = track->ssrc();
    // The tracks form the stream every device sees as the host's.
    g_object_set(sinkPad, "msid", "norvale-host", nullptr);
    gst_object_unref(srcPad);
    gst_object_unref(sinkPad);
    if (!linked) return false;
    auto sink = std::make_shared<appsrcSink>(src, track->kind(), cfg_.logTag, ext);
    track->bind(cfg_.id, sink, static_cast<uint8_t>(pt));
    bound_.push_back(track);
    return true;
  }

  std::string callPromise(const char* signal, GstWebRTCSessionDescription* desc, GstWebRTCSessionDescription** out) {
    if (!step(signal)) return closedDuringSetup;
    GstPromise* p = gst_promise_new();
    {
      // close() interrupts the promise in flight.
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) {
        gst_promise_unref(p);
        return closedDuringSetup;
      }
      pending_ = gst_promise_ref(p);
    }
    if (desc) g_signal_emit_by_name(webrtc_, signal, desc, p);
    else g_signal_emit_by_name(webrtc_, signal, nullptr, p);
    GstPromiseResult r = gst_promise_wait(p);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (pending_) gst_promise_unref(std::exchange(pending_, nullptr));
    }
    std::string err;
    const GstStructure* reply = r == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
    if (r != GST_PROMISE_RESULT_REPLIED) {
      err = isClosing() ? closedDuringSetup : std::string(signal) + " was interrupted";
    } else if (reply && gst_structure_has_field(reply, "error")) {
      GError* e = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
      err = e ? e->message : std::string(signal) + " failed";
      if (e) g_error_free(e);
    } else if (out) {
      if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, out, nullptr);
    }
    gst_promise_unref(p);
    return err;
  }

  // State reports, in order, to the peer; `next` decides under the lock what to report.
  void report(const std::function<std::string()>& next) {
    std::lock_guard<std::mutex> elk(emitMu_);
    std::string s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closing_) return;
      bool wasConnected = live_.everConnected();
      s = next();
      if (!wasConnected && live_.everConnected()) touch();
    }
    if (s == "disconnected" || s == "failed") path_->logDrop(s);
    if (!s.empty() && cb_.onState) cb_.onState(s);
  }

  void stackState(const std::string& s) {
    report([&] { return live_.stackState(s); });
  }

  void touch() {
    lastRx_.store(std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now().time_since_epoch()).count());
  }

  // Looks at the device's traffic every 200 ms until the connection closes.
  void startMonitor() {
    monitor_ = std::thread([this] {
      for (int tick = 0;; tick++) {
        {
          std::unique_lock<std::mutex> lk(mu_);
          if (cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return closing_; })) return;
        }
        if (tick % 5 == 0) watchPath();
        report([&] {
          auto last = sclock::time_point(std::chrono::milliseconds(lastRx_.load()));
          return live_.tick(sclock::now(), last);
        });
      }
    });
  }

  // The ICE path: statistics are taken once a second; a newly selected pair (or a change
  // of pair) is logged. The latest report serves the drop line, which is written on the
  // stack's own task and therefore must not wait for it.
  void watchPath() {
    iceStatsReport r;
    if (!takeStats(r)) return;
    auto sel = selectedPair(r);
    {
      std::lock_guard<std::mutex> lk(statsMu_);
      stats_ = r;
    }
    if (sel && sel != path_->pair()) path_->selected(*sel);
  }

  bool latestStats(iceStatsReport& r) {
    {
      std::lock_guard<std::mutex> lk(statsMu_);
      r = stats_;
    }
    if (r.empty()) return false;
    // The device's traffic as the watchdog last saw it.
    int64_t rx = lastRx_.load();
    if (rx > 0) {
      auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(sclock::now().time_since_epoch()).count() - rx;
      auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
      for (auto& e : r)
        if (e.type == "candidate-pair") e.num["last-request-received-timestamp"] = static_cast<double>(unixMs - ago);
    }
    return true;
  }

  struct statsWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    GstStructure* reply = nullptr;
    ~statsWait() {
      if (reply) gst_structure_free(reply);
    }
  };

  static void onStatsReply(GstPromise* p, gpointer data) {
    auto w = *static_cast<std::shared_ptr<statsWait>*>(data);
    std::lock_guard<std::mutex> lk(w->mu);
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
      if (const GstStructure* reply = gst_promise_get_reply(p)) w->reply = gst_structure_copy(reply);
    w->done = true;
    w->cv.notify_all();
  }

  // One "get-stats" report as entries; false when the stack gave none within 2 s.
  bool takeStats(iceStatsReport& out) {
    if (isClosing()) return false;
    auto w = std::make_shared<statsWait>();
    GstPromise* p = gst_promise_new_with_change_func(onStatsReply, new std::shared_ptr<statsWait>(w),
                                                     [](gpointer d) { delete static_cast<std::shared_ptr<statsWait>*>(d); });
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, p);
    gst_promise_unref(p);
    std::unique_lock<std::mutex> lk(w->mu);
    if (!w->cv.wait_for(lk, std::chrono::seconds(2), [&] { return w->done; }) || !w->reply) return false;
    gst_structure_foreach(
        w->reply,
        [](GQuark field, const GValue* v, gpointer user) -> gboolean {
          if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
          const GstStructure* st = gst_value_get_structure(v);
          iceStatsEntry e;
          e.id = g_quark_to_string(field);
          GstWebRTCStatsType type;
          if (gst_structure_get_enum(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
            switch (type) {
              case GST_WEBRTC_STATS_CANDIDATE_PAIR: e.type = "candidate-pair"; break;
              case GST_WEBRTC_STATS_LOCAL_CANDIDATE: e.type = "local-candidate"; break;
              case GST_WEBRTC_STATS_REMOTE_CANDIDATE: e.type = "remote-candidate"; break;
              case GST_WEBRTC_STATS_TRANSPORT: e.type = "transport"; break;
              case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: e.type = "remote-inbound-rtp"; break;
              default: return TRUE;
            }
          }
          gst_structure_foreach(
              st,
              [](GQuark f, const GValue* fv, gpointer u) -> gboolean {
                auto* en = static_cast<iceStatsEntry*>(u);
                const char* name = g_quark_to_string(f);
                if (G_VALUE_HOLDS_STRING(fv)) {
                  const char* t = g_value_get_string(fv);
                  en->text[name] = t ? t : "";
                } else if (G_VALUE_HOLDS_DOUBLE(fv)) en->num[name] = g_value_get_double(fv);
                else if (G_VALUE_HOLDS_UINT(fv)) en->num[name] = g_value_get_uint(fv);
                else if (G_VALUE_HOLDS_INT(fv)) en->num[name] = g_value_get_int(fv);
                else if (G_VALUE_HOLDS_UINT64(fv)) en->num[name] = static_cast<double>(g_value_get_uint64(fv));
                else if (G_VALUE_HOLDS_INT64(fv)) en->num[name] = static_cast<double>(g_value_get_int64(fv));
                return TRUE;
              },
              &e);
          if (auto it = e.text.find("id"); it != e.text.end() && !it->second.empty()) e.id = it->second;
          static_cast<iceStatsReport*>(user)->push_back(std::move(e));
          return TRUE;
        },
        &out);
    // The candidate pairs of this stack carry no round-trip time; the RTCP reports do.
    double rtt = 0;
    for (auto& e : out)
      if (e.type == "remote-inbound-rtp") rtt = std::max(rtt, e.number("round-trip-time"));
    for (auto& e : out)
      if (e.type == "candidate-pair" && e.number("current-round-trip-time") <= 0 && rtt > 0)
        e.num["current-round-trip-time"] = rtt;
    return true;
  }

  void teardown() {
    std::lock_guard<std::mutex> neg(negMu_);
    if (monitor_.joinable()) {
      if (monitor_.get_id() == std::this_thread::get_id()) monitor_.detach();
      else monitor_.join();
    }
    for (auto& t : bound_) t->unbind(cfg_.id);
    bound_.clear();
    {
      std::lock_guard<std::mutex> lk(chMu_);
      for (auto& [ptr, ch] : channels_) ch->closed_ = true;
    }
    for (GObject* session : sessions_) {
      g_signal_handlers_disconnect_by_data(session, this);
      g_object_unref(session);
    }
    sessions_.clear();
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
    if (pipeline_) {
      g_signal_handlers_disconnect_by_data(pipeline_, this);
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      GstBus* bus = gst_element_get_bus(pipeline_);
      gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
      gst_object_unref(bus);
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
    if (!f || strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "nicesrc") != 0) return;
    GstPad* pad = gst_element_get_static_pad(el, "src");
    if (!pad) return;
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceived, self, nullptr);
    gst_object_unref(pad);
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
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    for (guint id = 0; id < sessions; id++) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
      if (!session) continue;
      g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(onFeedback), this);
      sessions_.push_back(session);  // keeps the reference
    }
    gst_object_unref(rtpbin);
  }

  // The connection's send-side estimator (cc "gcc" with a negotiated transport-wide
  // extension), handed to the bitrate drive.
  void startEstimator(int ccExt) {
    if (ccExt <= 0 || !cfg_.estimators) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    gccConfig c;
    c.initialBps = cfg_.ceiling > 0 ? cfg_.ceiling : 8'000'000;
    auto est = std::make_shared<gccEstimator>(c);
    watchSentPackets(rtpbin, est, static_cast<uint8_t>(ccExt));
    gst_object_unref(rtpbin);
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
    auto* self = static_cast<gstPeerConnection*>(user);
    GstWebRTCPeerConnectionState st;
    g_object_get(webrtc, "connection-state", &st, nullptr);
    const char* name = nullptr;
    switch (st) {
      case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: name = "new"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: name = "connecting"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: name = "connected"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: name = "disconnected"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: name = "failed"; break;
      case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: name = "closed"; break;
    }
    if (name) self->stackState(name);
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
    if (auto ch = self->channelFor(raw)) ch->closed_ = true;
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* msg, gpointer user) {
    auto* self = static_cast<gstPeerConnection*>(user);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      gst_message_parse_error(msg, &err, &dbg);
      std::string text = err ? err->message : "";
      std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
      if (err) g_error_free(err);
      g_free(dbg);
      // A device that closes its connection ends the SCTP association; nothing else
      // reports a graceful close.
      if (src.find("sctp") != std::string::npos) self->stackState("closed");
      else if (!self->isClosing()) logLine(self->cfg_.logTag + ": WebRTC pipeline error from " + src + ": " + text);
    }
    // A dropped message is the handler's to free. Kept, every message would hold a
    // reference to the element that posted it, and the pipeline (with its ICE thread,
    // sockets and buffers) would never be freed.
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  pcConfig cfg_;
  pcCallbacks cb_;
  std::vector<std::shared_ptr<rtpTrack>> tracks_, bound_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::thread monitor_;
  std::atomic<int64_t> lastRx_{0};
  std::unique_ptr<icePathLog> path_ = watchICEPath(cfg_.logTag, [this](iceStatsReport& r) { return latestStats(r); });
  std::mutex statsMu_;  // guards stats_
  iceStatsReport stats_;

  std::mutex negMu_;  // one negotiation step or the teardown at a time
  std::mutex emitMu_;
  std::mutex mu_;
  GstPromise* pending_ = nullptr;  // the promise negotiate waits for
  uint32_t videoSSRC_ = 0;
  std::vector<GObject*> sessions_;  // RTP sessions whose feedback is watched
  std::shared_ptr<gccEstimator> est_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool gatheringDone_ = false;
  connectionLiveness live_{scaled(std::chrono::milliseconds(6000)), scaled(std::chrono::milliseconds(25000))};

  std::mutex chMu_;
  std::map<GstWebRTCDataChannel*, std::shared_ptr<gstDataChannel>> channels_;
};

}  // namespace

bool gstWebRTCInit(std::string& err) {
  static std::once_flag once;
  static std::string initErr;
  std::call_once(once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) {
      initErr = e ? e->message : "GStreamer could not be initialised";
      if (e) g_error_free(e);
      return;
    }
    for (const char* f : {"webrtcbin", "appsrc", "nicesrc", "nicesink", "dtlsenc", "sctpenc", "rtpbin"}) {
      GstElementFactory* fac = gst_element_factory_find(f);
      if (!fac) {
        initErr = std::string("GStreamer element ") + f + " is missing";
        return;
      }
      gst_object_unref(fac);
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

void gstWebRTCDrain(std::chrono::milliseconds limit) { reaper::get().drain(limit); }

std::string bundleOfferSDP(const std::string& sdp) {
  auto lines = sdpLines(sdp);
  // Sections: [0] is the session part, then one per m= line.
  std::vector<std::vector<std::string>> sections(1);
  for (auto& l : lines) {
    if (l.empty()) continue;
    if (l.rfind("m=", 0) == 0) sections.emplace_back();
    sections.back().push_back(l);
  }
  auto value = [](const std::vector<std::string>& sec, const std::string& key) -> std::string {
    for (auto& l : sec)
      if (l.rfind(key, 0) == 0) return l.substr(key.size());
    return "";
  };
  std::vector<std::string> bundle;
  for (auto& l : sections[0])
    if (l.rfind("a=group:BUNDLE ", 0) == 0) {
      std::istringstream in(l.substr(15));
      std::string mid;
      while (in >> mid) bundle.push_back(mid);
      break;
    }
  size_t tagged = 0;
  for (size_t i = 1; i < sections.size() && !bundle.empty(); i++)
    if (value(sections[i], "a=mid:") == bundle[0]) tagged = i;
  if (tagged == 0) return sdp;
  std::string ufrag = value(sections[tagged], "a=ice-ufrag:"), pwd = value(sections[tagged], "a=ice-pwd:");
  if (ufrag.empty() || pwd.empty()) return sdp;
  bool changed = false;
  for (size_t i = 1; i < sections.size(); i++) {
    if (i == tagged) continue;
    std::string mid = value(sections[i], "a=mid:");
    if (std::find(bundle.begin(), bundle.end(), mid) == bundle.end()) continue;
    if (value(sections[i], "a=ice-ufrag:") == ufrag && value(sections[i], "a=ice-pwd:") == pwd) continue;
    // The bundled section's own transport is never used: its credentials become the
    // tagged section's and its candidates are dropped.
    std::vector<std::string> out;
    for (auto& l : sections[i]) {
      if (l.rfind("a=ice-ufrag:", 0) == 0) out.push_back("a=ice-ufrag:" + ufrag);
      else if (l.rfind("a=ice-pwd:", 0) == 0) out.push_back("a=ice-pwd:" + pwd);
      else if (l.rfind("a=candidate:", 0) != 0 && l != "a=end-of-candidates") out.push_back(l);
    }
    sections[i].swap(out);
    changed = true;
  }
  if (!changed) return sdp;
  std::string s;
  for (auto& sec : sections)
    for (auto& l : sec) s += l + "\r\n";
  return s;
}

std::string fixAnswerSDP(const std::string& sdp) {
  auto lines = sdpLines(sdp);
  std::vector<std::string> out;
  bool video = false;
  std::set<std::string> remb;  // payload types of the current video section with goog-remb
  std::vector<std::string> section;
  auto flush = [&] {
    if (video) {
      // Add goog-remb after the rtpmap of every H.264 codec that lacks it.
      std::vector<std::string> fixed;
      for (auto& l : section) {
        fixed.push_back(l);
        if (l.rfind("a=rtpmap:", 0) == 0) {
          std::string pt = l.substr(9, l.find(' ') - 9);
          std::string enc = l.substr(l.find(' ') + 1);
          bool isRtx = enc.rfind("rtx/", 0) == 0 || enc.rfind("RTX/", 0) == 0;
          if (!isRtx && !remb.count(pt)) fixed.push_back("a=rtcp-fb:" + pt + " goog-remb");
        }
      }
      section.swap(fixed);
    }
    // webrtcbin names the stream only in the source attributes; the media-level msid is
    // what the device's unified-plan stack reads first.
    bool hasMsid = false;
    std::string msid;
    for (auto& l : section) {
      if (l.rfind("a=msid:", 0) == 0) hasMsid = true;
      auto at = l.find(" msid:");
      if (l.rfind("a=ssrc:", 0) == 0 && at != std::string::npos && msid.empty()) msid = l.substr(at + 6);
    }
    if (!hasMsid && !msid.empty()) {
      auto mid = std::find_if(section.begin(), section.end(), [](auto& l) { return l.rfind("a=mid:", 0) == 0; });
      section.insert(mid == section.end() ? section.end() : mid + 1, "a=msid:" + msid);
    }
    out.insert(out.end(), section.begin(), section.end());
    section.clear();
    remb.clear();
  };
  for (auto& l : lines) {
    if (l.empty()) continue;
    if (l.rfind("m=", 0) == 0) {
      flush();
      video = l.rfind("m=video", 0) == 0;
    }
    if (l.rfind("a=candidate:", 0) == 0) {
      std::istringstream in(l.substr(12));
      std::string foundation, component, transport, priority, addr;
      in >> foundation >> component >> transport >> priority >> addr;
      if (!caseEq(transport, "udp") || addr.find(':') != std::string::npos) continue;
    }
    if (l.rfind("a=rtcp-fb:", 0) == 0 && l.find(" goog-remb") != std::string::npos)
      remb.insert(l.substr(10, l.find(' ') - 10));
    section.push_back(l);
  }
  flush();
  std::string s;
  for (auto& l : out) s += l + "\r\n";
  return s;
}

}  // namespace norvale
