// Loopback of the default render device through PulseAudio: the monitor source of the
// default sink, recorded in the sink's own sample format, rate and channel layout.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <optional>

#include "constants.h"
#include "loopback.h"

namespace norvale::audio {

namespace {

constexpr std::chrono::seconds serverTimeout{5};
// Longest a single wait on the sound server blocks before the stop signal is looked at.
constexpr int waitSliceUsec = 10000;
// How often the server hands recorded audio over.
constexpr std::chrono::milliseconds fragmentDuration{10};

mixFormat describe(const pa_sample_spec& ss) {
  mixFormat f;
  f.rate = ss.rate;
  f.channels = ss.channels;
  switch (ss.format) {
    case PA_SAMPLE_FLOAT32NE:
      f = {ss.rate, ss.channels, sampleKind::floating, 32};
      break;
    case PA_SAMPLE_FLOAT32RE:
      f = {ss.rate, ss.channels, sampleKind::floating, 0};
      break;
    case PA_SAMPLE_S16NE:
      f = {ss.rate, ss.channels, sampleKind::integer, 16};
      break;
    case PA_SAMPLE_U8:
    case PA_SAMPLE_S24NE:
    case PA_SAMPLE_S24_32NE:
    case PA_SAMPLE_S32NE:
      f = {ss.rate, ss.channels, sampleKind::integer, unsigned(pa_sample_size_of_format(ss.format) * 8)};
      if (ss.format == PA_SAMPLE_S24_32NE) f.bitsPerSample = 32;
      break;
    case PA_SAMPLE_S16RE:
    case PA_SAMPLE_S24RE:
    case PA_SAMPLE_S24_32RE:
    case PA_SAMPLE_S32RE:
      f = {ss.rate, ss.channels, sampleKind::integer, 0};
      break;
    default:  // a-law, mu-law and anything newer
      f.kind = sampleKind::unsupported;
      break;
  }
  return f;
}

class pulseLoopback final : public loopbackSource {
 public:
  explicit pulseLoopback(const stopSignal& stop) : stop_(stop) {}
  ~pulseLoopback() override {
    stop();
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (mainloop_) pa_mainloop_free(mainloop_);
  }
  pulseLoopback(const pulseLoopback&) = delete;
  pulseLoopback& operator=(const pulseLoopback&) = delete;

  std::string open();
  mixFormat format() const override { return format_; }
  std::string start() override;
  std::string drain(const std::function<void(const captureBuffer&)>& handle) override;
  void stop() override {
    if (!stream_) return;
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  std::string contextError(const char* what) const {
    return std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
  }
  std::string contextProblem() const {
    const pa_context_state_t s = pa_context_get_state(context_);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) return contextError("sound server");
    return {};
  }
  std::string streamProblem() const {
    const pa_stream_state_t s = pa_stream_get_state(stream_);
    if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) return contextError("loopback stream");
    return {};
  }
  // Runs the main loop until done() holds, a problem shows, the stop signal is raised or
  // the server takes too long.
  template <typename Done, typename Problem>
  std::string waitFor(Done done, Problem problem, const char* what);
  template <typename Done>
  std::string runOperation(pa_operation* op, Done done, const char* what);

  const stopSignal& stop_;
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  pa_channel_map channelMap_{};
  std::string monitor_;
  mixFormat format_;
};

template <typename Done, typename Problem>
std::string pulseLoopback::waitFor(Done done, Problem problem, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + serverTimeout;
  for (;;) {
    if (std::string p = problem(); !p.empty()) return p;
    if (done()) return {};
    if (stop_.raised()) return "stopped";
    if (std::chrono::steady_clock::now() > deadline) return std::string(what) + ": timed out";
    if (pa_mainloop_prepare(mainloop_, waitSliceUsec) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
        pa_mainloop_dispatch(mainloop_) < 0)
      return std::string(what) + ": main loop failed";
  }
}

template <typename Done>
std::string pulseLoopback::runOperation(pa_operation* op, Done done, const char* what) {
  if (op == nullptr) return contextError(what);
  std::string err = waitFor([&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                            [&] { return contextProblem(); }, what);
  pa_operation_cancel(op);
  pa_operation_unref(op);
  return err;
}

std::string pulseLoopback::open() {
  mainloop_ = pa_mainloop_new();
  if (mainloop_ == nullptr) return "sound server: cannot create main loop";
  context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "norvale-audio");
  if (context_ == nullptr) return "sound server: cannot create context";
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return contextError("sound server");
  std::string err = waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                            [&] { return contextProblem(); }, "sound server");
  if (!err.empty()) return err;

  // The default sink's name, then its format and monitor source.
  struct query {
    bool done = false;
    std::string sink;
    std::optional<pa_sink_info> info;
    std::string monitor;
  } q;
  err = runOperation(
      pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* i, void* u) {
            auto* q = static_cast<query*>(u);
            if (i && i->default_sink_name) q->sink = i->default_sink_name;
            q->done = true;
          },
          &q),
      [&] { return q.done; }, "server info");
  if (!err.empty()) return err;
  if (q.sink.empty()) return "no default sink";

  q.done = false;
  err = runOperation(
      pa_context_get_sink_info_by_name(
          context_, q.sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* u) {
            auto* q = static_cast<query*>(u);
            if (eol != 0) {
              q->done = true;
              return;
            }
            if (i) {
              q->info = *i;
              q->monitor = i->monitor_source_name ? i->monitor_source_name : "";
            }
          },
          &q),
      [&] { return q.done; }, "default sink");
  if (!err.empty()) return err;
  if (!q.info || q.monitor.empty()) return "default sink " + q.sink + " is gone";
  spec_ = q.info->sample_spec;
  channelMap_ = q.info->channel_map;
  monitor_ = q.monitor;
  format_ = describe(spec_);
  return {};
}

std::string pulseLoopback::start() {
  if (!pa_sample_spec_valid(&spec_)) return "unsupported mix format";
  const pa_channel_map* map =
      pa_channel_map_valid(&channelMap_) && channelMap_.channels == spec_.channels ? &channelMap_ : nullptr;
  stream_ = pa_stream_new(context_, "loopback", &spec_, map);
  if (stream_ == nullptr) return contextError("loopback stream");
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(pa_usec_to_bytes(pa_usec_t(deviceBufferDuration.count()) * 1000, &spec_));
  attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(fragmentDuration.count()) * 1000, &spec_));
  attr.tlength = attr.prebuf = attr.minreq = uint32_t(-1);
  // A stream that may not move fails when its sink goes away, which is a device loss;
  // a new default sink is picked up by the next activation.
  const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) return contextError("loopback stream");
  return waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                 [&] {
                   std::string p = contextProblem();
                   return p.empty() ? streamProblem() : p;
                 },
                 "loopback stream");
}

std::string pulseLoopback::drain(const std::function<void(const captureBuffer&)>& handle) {
  if (!stream_) return "loopback stream: not started";
  int dispatched;
  while ((dispatched = pa_mainloop_iterate(mainloop_, 0, nullptr)) > 0) {}
  if (dispatched < 0) return "sound server: main loop failed";
  if (std::string p = contextProblem(); !p.empty()) return p;
  if (std::string p = streamProblem(); !p.empty()) return p;

  const std::size_t frameBytes = pa_frame_size(&spec_);
  for (;;) {
    const std::size_t readable = pa_stream_readable_size(stream_);
    if (readable == std::size_t(-1)) return contextError("loopback stream");
    if (readable == 0) return {};
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return contextError("loopback stream");
    if (bytes == 0) return {};
    // A hole in the recording (data is null) is played as silence of the same length.
    handle(captureBuffer{static_cast<const std::uint8_t*>(data), bytes / frameBytes, data == nullptr});
    if (pa_stream_drop(stream_) < 0) return contextError("loopback stream");
  }
}

}  // namespace

openResult openDefaultLoopback(const stopSignal& stop) {
  auto source = std::make_unique<pulseLoopback>(stop);
  if (std::string err = source->open(); !err.empty()) return {nullptr, err};
  return {std::move(source), {}};
}

}  // namespace norvale::audio
