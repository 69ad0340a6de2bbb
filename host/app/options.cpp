#include "app/options.h"

#include <mutex>

#include "app/log.h"

namespace norvale {

bool parseCCMode(const std::string& text, ccMode& out) {
  if (text == "off")
    out = ccMode::off;
  else if (text == "gcc")
    out = ccMode::gcc;
  else
    return false;
  return true;
}

std::string hostUserAgent() { return std::string("norvale-host/") + hostVersion + " (" + platformKey + ")"; }

namespace {
std::mutex uaMu;
std::string uaValue = "norvale-host";
}  // namespace

const std::string& updateUserAgent() {
  std::lock_guard<std::mutex> lk(uaMu);
  return uaValue;
}
void setUpdateUserAgent(std::string ua) {
  std::lock_guard<std::mutex> lk(uaMu);
  uaValue = std::move(ua);
}

namespace {
const char* helpPaceMaxDirect =
    "absolute cap on the pacing rate (\"48M\"; 0 = uncapped). Bursts must match the client's receive capability, "
    "not the encoder bitrate; 48 Mbps is the rate measured healthy on the iOS client's network path";
const char* helpCCDirect =
    "bitrate congestion control: \"off\" (default: fixed preset / client AIMD via announce-encoder — the validated "
    "baseline; a device without adaptive control of its own follows the host's estimate) or \"gcc\" (EXPERIMENTAL "
    "host-side TWCC/GCC; in two trials the send-side estimator's delay signal "
    "collapsed on the client's network path, so it stays opt-in for further tuning)";
// Texts that name the platform's own facilities: the Windows build keeps its own.
#ifdef _WIN32
const char* helpCaptureAudio =
    "capture system audio INSIDE the --capture exec process (macOS: shares one ScreenCaptureKit stream — a second "
    "stream from the same binary would interrupt video). The host passes --audio-fd 3 to the capture child and reads "
    "[u16 BE length][Opus packet] frames from that fd. Ignores --audio-cmd when set.";
const char* helpAudioCmd =
    "audio backend command line (e.g. norvale-audio.exe): writes [u16 BE length][Opus packet] frames to stdout; "
    "empty = no audio";
const char* helpInject = "inject received input events into the local desktop (Windows: SendInput)";
const char* helpFirewall = "add an inbound Windows Firewall rule for deskhost.exe";
#else
const char* helpCaptureAudio =
    "capture system audio INSIDE the --capture exec process, for a capture command that records sound itself: the "
    "host passes --audio-fd 3 to the capture child and reads [u16 BE length][Opus packet] frames from that fd. "
    "Ignores --audio-cmd when set. norvale-capture records no sound: use --audio-cmd norvale-audio instead.";
const char* helpAudioCmd =
    "audio backend command line (e.g. norvale-audio, which records the default PulseAudio output): writes [u16 BE "
    "length][Opus packet] frames to stdout; empty = no audio";
const char* helpInject = "inject received input events into the local desktop (X11: the XTEST extension)";
const char* helpFirewall =
    "when nftables filters, accept the signalling and TURN ports and the local UDP port range in an nftables table "
    "of its own (inet norvale_webrtc_host)";
#endif

// Every mode's --log-level: the level takes effect as the flag is read.
void registerLogLevel(flagSet& fs, options& o) {
  fs.funcVar("log-level", "info", "log detail: \"error\", \"warn\", \"info\" or \"debug\" (diagnostics)",
             [&o](const std::string& v) -> std::string {
               logLevel l;
               if (!parseLogLevel(v, l)) return "want error, warn, info or debug";
               o.logLevel = v;
               setLogLevel(l);
               return "";
             });
}

// The flags of a host that serves devices itself (direct and broker).
void registerHostTail(flagSet& fs, options& o) {
  fs.intVar(&o.turnPort, "turn-port", 3478,
            "embedded TURN relay TCP port for subnet clients (0 = disabled); see docs/subnet-turn-relay.md");
  fs.intVar(&o.maxClients, "max-clients", 4,
            "maximum number of devices connected at the same time (they share one capture; 0 = unlimited)");
  fs.stringVar(&o.updateURL, "update-url", defaultUpdateURL,
               "signed update manifest the host checks for new releases (\"\" = no update checks); see "
               "docs/host-update.md");
  registerLogLevel(fs, o);
}
}  // namespace

void registerDirectFlags(flagSet& fs, options& o) {
  fs.stringVar(&o.listen, "listen", ":8771",
               "HTTP signaling listen address (bind to the tailnet IP to restrict access)");
  fs.stringVar(&o.token, "token", "", "shared token required from clients (empty = no auth, test only)");
  fs.intVar(&o.fps, "fps", 30, "capture frame rate");
  fs.stringVar(&o.bitrate, "bitrate", "16M", "x264 target bitrate");
  fs.stringVar(&o.ffmpegPath, "ffmpeg", "ffmpeg", "path to the ffmpeg binary");
  fs.stringVar(&o.ffmpegInput, "ffmpeg-input", "",
               "override the ffmpeg capture-input arguments (everything before the encoder flags)");
  fs.intVar(&o.maxWidth, "max-width", 1920, "downscale capture to this width (0 = native)");
  fs.stringVar(&o.capture, "capture", "ffmpeg",
               "capture backend: \"ffmpeg\" (subprocess) or \"exec\" (custom encoder process)");
  fs.stringVar(&o.captureCmd, "capture-cmd", "",
               "command line for --capture exec: must write an H.264 Annex-B stream (with AUDs) to stdout and accept "
               "\"idr\\n\" / \"bitrate <bps>\\n\" on stdin");
  fs.stringVar(&o.audioCmd, "audio-cmd", "", helpAudioCmd);
  fs.boolVar(&o.captureAudio, "capture-audio", false, helpCaptureAudio);
  fs.boolVar(&o.inject, "inject", true, helpInject);
  fs.boolVar(&o.logInput, "log-input", false, "log every received input event (very verbose)");
  fs.boolVar(&o.clipboard, "clipboard", true, "sync the OS clipboard with the client over the control channel");
  fs.boolVar(&o.ltr, "ltr", true,
             "recover from packet loss with LTR refresh frames instead of keyframes when every device supports it");
  fs.boolVar(&o.pace, "pace", true,
             "pace outgoing video RTP packets (spreads keyframe bursts to avoid drops in the client's userspace "
             "netstack)");
  fs.float64Var(&o.paceFactor, "pace-factor", 3.0,
                "pacing rate as a multiple of the current bitrate (higher = faster keyframes but burstier; >1 "
                "required)");
  fs.stringVar(&o.paceMax, "pace-max", "48M", helpPaceMaxDirect);
  fs.boolVar(&o.announceEncoder, "announce-encoder", true,
             "announce the encoder bitrate to clients; false keeps the client's adaptive bitrate controller dormant "
             "(A/B testing, quality presets still apply)");
  fs.stringVar(&o.ccFlag, "cc", "off", helpCCDirect);
  fs.boolVar(&o.webClient, "web-client", false,
             "also serve the browser viewer page at / on the listen address (plain HTTP: the token a person types "
             "there crosses the network in clear unless --tls-cert is set)");
  fs.stringVar(&o.tlsCert, "tls-cert", "",
               "PEM certificate chain: serve the offer endpoint and the viewer page over HTTPS (needs --tls-key; "
               "\"\" = plain HTTP)");
  fs.stringVar(&o.tlsKey, "tls-key", "", "PEM private key of --tls-cert");
  registerHostTail(fs, o);
}

namespace {
// The flags the broker and the worker share, with the broker's help texts.
void registerSharedBrokerWorker(flagSet& fs, options& o) {
  fs.intVar(&o.fps, "fps", 30, "capture frame rate");
  fs.stringVar(&o.bitrate, "bitrate", "16M", "target bitrate");
  fs.stringVar(&o.ffmpegPath, "ffmpeg", "ffmpeg", "path to the ffmpeg binary");
  fs.stringVar(&o.ffmpegInput, "ffmpeg-input", "", "override the ffmpeg capture-input arguments");
  fs.intVar(&o.maxWidth, "max-width", 1920, "downscale capture to this width (0 = native)");
  fs.stringVar(&o.capture, "capture", "exec", "capture backend: \"ffmpeg\" or \"exec\"");
  fs.stringVar(&o.captureCmd, "capture-cmd", "", "command line for --capture exec");
  fs.stringVar(&o.audioCmd, "audio-cmd", "", "audio backend command line (empty = no audio)");
  fs.boolVar(&o.inject, "inject", true, "inject received input events into the local desktop");
  fs.boolVar(&o.logInput, "log-input", false, "log every received input event (verbose)");
  fs.boolVar(&o.clipboard, "clipboard", true, "sync the OS clipboard with the client");
}
}  // namespace

void registerBrokerFlags(flagSet& fs, options& o) {
  o.capture = "exec";
  fs.stringVar(&o.listen, "listen", ":8771", "HTTP signaling listen address");
  fs.stringVar(&o.token, "token", "", "shared token required from clients (empty = no auth)");
  registerSharedBrokerWorker(fs, o);
  fs.boolVar(&o.ltr, "ltr", true, "recover from packet loss with LTR refresh frames when every device supports it");
  fs.boolVar(&o.pace, "pace", true, "pace outgoing video RTP packets");
  fs.float64Var(&o.paceFactor, "pace-factor", 3.0, "pacing rate as a multiple of the bitrate");
  fs.stringVar(&o.paceMax, "pace-max", "48M", "absolute cap on the pacing rate (P2.2③; \"48M\", 0 = uncapped)");
  fs.boolVar(&o.announceEncoder, "announce-encoder", true,
             "announce the encoder bitrate to clients; false keeps the client's adaptive bitrate controller dormant "
             "(A/B testing, quality presets still apply)");
  fs.stringVar(&o.ccFlag, "cc", "off",
               "bitrate congestion control: \"off\" (default: fixed preset / client AIMD — validated baseline; a "
               "device without adaptive control of its own follows the host's estimate) or "
               "\"gcc\" (EXPERIMENTAL host-side TWCC/GCC, opt-in only; see docs/video-quality-review.md P2.1)");
  registerHostTail(fs, o);
}

void registerWorkerFlags(flagSet& fs, options& o, workerExtra& w) {
  o.capture = "exec";
  fs.stringVar(&o.listen, "listen", ":8771", "(ignored by worker)");
  fs.stringVar(&o.token, "token", "", "(ignored by worker)");
  fs.boolVar(&o.pace, "pace", true, "(ignored by worker)");
  fs.float64Var(&o.paceFactor, "pace-factor", 3.0, "(ignored by worker)");
  registerSharedBrokerWorker(fs, o);
  fs.boolVar(&o.announceEncoder, "announce-encoder", true,
             "announce the encoder bitrate to clients (false = client adaptive bitrate stays dormant)");
  fs.stringVar(&o.paceMax, "pace-max", "48M", "pacer cap; the encoder's peak bitrate stays under 90% of it");
  fs.boolVar(&o.ltr, "ltr", true, "LTR loss recovery in the encoder");
  fs.uint64Var(&w.audioOutHandle, "audio-out-handle", 0,
               "inherited pipe handle for a dedicated audio channel (0 = share the main stdout pipe)");
  registerLogLevel(fs, o);
}

std::string parseSetupFlags(const std::vector<std::string>& args, const setupOptions& current, setupOptions& out,
                            bool& firewall) {
  flagSet fs("service setup");
  setupOptions o;
  fs.stringVar(&o.token, "token", current.token, "shared token required from clients (empty = no auth)");
  fs.stringVar(&o.listen, "listen", current.listen, "HTTP signaling listen address");
  fs.intVar(&o.fps, "fps", current.fps, "capture frame rate");
  fs.stringVar(&o.bitrate, "bitrate", current.bitrate, "encoder mean bitrate (e.g. 24M)");
  fs.intVar(&o.maxWidth, "max-width", current.maxWidth, "downscale width cap (0 = native)");
  fs.stringVar(&o.rc, "rc", current.rc, "rate control: \"vbr\" or \"cbr\"");
  fs.stringVar(&o.backend, "backend", current.backend, "capture backend: \"dda\", \"auto\" or \"wgc\"");
  fs.boolVar(&o.idleSkip, "idle-skip", current.idleSkip, "skip encoding unchanged frames");
  fs.boolVar(&o.audio, "audio", current.audio, "capture system audio");
  fs.stringVar(&o.cc, "cc", current.cc, "congestion control: \"off\" or \"gcc\"");
  fs.intVar(&o.turnPort, "turn-port", current.turnPort, "embedded TURN relay TCP port (0 = disabled)");
  fs.boolVar(&o.announceEncoder, "announce-encoder", current.announceEncoder,
             "announce the encoder bitrate to clients");
  fs.boolVar(&o.ltr, "ltr", current.ltr,
             "recover from packet loss with LTR refresh frames when every device supports it");
  fs.stringVar(&o.updateURL, "update-url", current.updateURL,
               "signed update manifest the host checks for new releases (\"\" = no update checks); see "
               "docs/host-update.md");
  o.logLevel = current.logLevel;
  fs.funcVar("log-level", current.logLevel, "the service's log detail: \"error\", \"warn\", \"info\" or \"debug\"",
             [&o](const std::string& v) -> std::string {
               logLevel l;
               if (!parseLogLevel(v, l)) return "want error, warn, info or debug";
               o.logLevel = v;
               return "";
             });
  bool fw = true;
  fs.boolVar(&fw, "firewall", true, helpFirewall);
  std::string err = fs.parse(args);
  if (err == "help") err = "flag: help requested";
  if (!err.empty()) return err;
  out = o;
  firewall = fw;
  return "";
}

}  // namespace norvale
