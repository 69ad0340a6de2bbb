#include "transport/gst_stats.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "transport/gst_ptr.h"

namespace norvale {
namespace {

const char* typeName(GstWebRTCStatsType type) {
  switch (type) {
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    default:
      return nullptr;
  }
}

gboolean addField(GQuark f, const GValue* v, gpointer user) {
  auto* e = static_cast<iceStatsEntry*>(user);
  const char* name = g_quark_to_string(f);
  if (G_VALUE_HOLDS_STRING(v)) {
    const char* t = g_value_get_string(v);
    e->text[name] = t ? t : "";
  } else if (G_VALUE_HOLDS_DOUBLE(v))
    e->num[name] = g_value_get_double(v);
  else if (G_VALUE_HOLDS_UINT(v))
    e->num[name] = g_value_get_uint(v);
  else if (G_VALUE_HOLDS_INT(v))
    e->num[name] = g_value_get_int(v);
  else if (G_VALUE_HOLDS_UINT64(v))
    e->num[name] = static_cast<double>(g_value_get_uint64(v));
  else if (G_VALUE_HOLDS_INT64(v))
    e->num[name] = static_cast<double>(g_value_get_int64(v));
  return TRUE;
}

gboolean addEntry(GQuark field, const GValue* v, gpointer user) {
  if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
  const GstStructure* st = gst_value_get_structure(v);
  iceStatsEntry e;
  e.id = g_quark_to_string(field);
  GstWebRTCStatsType type;
  if (gst_structure_get_enum(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type))) {
    const char* name = typeName(type);
    if (!name) return TRUE;
    e.type = name;
  }
  gst_structure_foreach(st, addField, &e);
  if (auto it = e.text.find("id"); it != e.text.end() && !it->second.empty()) e.id = it->second;
  static_cast<iceStatsReport*>(user)->push_back(std::move(e));
  return TRUE;
}

// Where a reply meets the task that waits for it; shared, as the reply may come late.
struct statsWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  gstStructurePtr reply;
};

void onStatsReply(GstPromise* p, gpointer data) {
  auto w = *static_cast<std::shared_ptr<statsWait>*>(data);
  std::lock_guard<std::mutex> lk(w->mu);
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED)
    if (const GstStructure* reply = gst_promise_get_reply(p)) w->reply.reset(gst_structure_copy(reply));
  w->done = true;
  w->cv.notify_all();
}

}  // namespace

bool requestStats(GstElement* webrtc, std::chrono::milliseconds limit, iceStatsReport& out) {
  auto w = std::make_shared<statsWait>();
  gstPromisePtr p(gst_promise_new_with_change_func(onStatsReply, new std::shared_ptr<statsWait>(w), [](gpointer d) {
    delete static_cast<std::shared_ptr<statsWait>*>(d);
  }));
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, p.get());
  p.reset();
  std::unique_lock<std::mutex> lk(w->mu);
  if (!w->cv.wait_for(lk, limit, [&] { return w->done; }) || !w->reply) return false;
  out = statsFromGst(w->reply.get());
  return true;
}

void requestStatsAsync(GstElement* webrtc, std::function<void(iceStatsReport)> onReply) {
  using handler = std::function<void(iceStatsReport)>;
  auto change = [](GstPromise* p, gpointer data) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return;
    if (const GstStructure* reply = gst_promise_get_reply(p)) (*static_cast<handler*>(data))(statsFromGst(reply));
  };
  gstPromisePtr p(gst_promise_new_with_change_func(change, new handler(std::move(onReply)),
                                                   [](gpointer d) { delete static_cast<handler*>(d); }));
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, p.get());
}

iceStatsReport statsFromGst(const GstStructure* reply) {
  iceStatsReport out;
  if (!reply) return out;
  gst_structure_foreach(reply, addEntry, &out);
  double rtt = 0;
  for (auto& e : out)
    if (e.type == "remote-inbound-rtp") rtt = std::max(rtt, e.number("round-trip-time"));
  for (auto& e : out)
    if (e.type == "candidate-pair" && e.number("current-round-trip-time") <= 0 && rtt > 0)
      e.num["current-round-trip-time"] = rtt;
  return out;
}

}  // namespace norvale
