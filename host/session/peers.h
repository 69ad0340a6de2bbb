// The peer group: every device session of this host process, the one shared media
// backend, the roster, and the data-channel protocol.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/close_signal.h"
#include "app/log_limit.h"
#include "app/options.h"
#include "app/task_set.h"
#include "media/ltr.h"
#include "media/media.h"
#include "session/roster.h"
#include "transport/cc_drive.h"
#include "transport/webrtc.h"

namespace norvale {

class peerGroup;

// Reports and installs host updates; the group only asks it for messages.
class hostUpdater {
 public:
  virtual ~hostUpdater() = default;
  // The "hostupdate" message when the updater knows a release or has a state.
  virtual std::optional<std::string> replayMessage() = 0;
  // The current "hostupdate" message, always.
  virtual std::string message() = 0;
  // Starts installing version v; the refusal text, or "".
  virtual std::string install(const std::string& v) = 0;
};

class peer : public std::enable_shared_from_this<peer> {
 public:
  peer(peerGroup& g, uint64_t id, std::string label, std::shared_ptr<peerMedia> media, bool ltr)
      : g(g), id(id), label(std::move(label)), media(std::move(media)), ltr(ltr) {}

  std::string negotiate(const std::string& offer, std::string& answer);
  void handleConnected();
  void handleDisconnected();
  void close(const std::string& reason);
  void logf(const std::string& text) const;
  bool isClosed() const { return closedCh.raised(); }

  peerGroup& g;
  const uint64_t id;
  const std::string label;
  const std::shared_ptr<peerMedia> media;
  closeSignal closedCh;
  std::once_flag closeOnce;
  const bool ltr;
  // Guarded by the group's lock.
  std::shared_ptr<dataChannel> controlDC;
  bool counted = false;

 private:
  friend class peerGroup;
  void onState(pcState state);
  void startCCDrive(std::shared_ptr<estimatorSlot> slot);

  std::mutex mu;
  std::shared_ptr<peerConnection> pc;
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> disconnectedAt;
  uint64_t disconnectSeq = 0;
  std::optional<std::chrono::steady_clock::time_point> lastViewerLog;
};

using mediaFactory = std::function<std::shared_ptr<peerMedia>(mediaGroup&, std::string& err)>;

// Timing of the session lifecycle; tests shorten it.
struct peerTiming {
  std::chrono::milliseconds disconnectGrace{40000};
  std::chrono::milliseconds gatherTimeout{10000};
  std::chrono::milliseconds viewerLogEvery{10000};
};

struct httpRequest {
  std::string method;
  std::string body;
  bool readFailed = false;
  std::string remoteAddr;  // "ip:port", "[v6]:port"
};
struct httpResponse {
  int status = 200;
  std::string body;  // one JSON object and a line feed
};

struct deviceID {
  std::string key, label, name;
};
struct signalRequest {
  std::string token, client, device, name, sdp;
  std::vector<std::string> features;
};
deviceID deviceIdentity(const std::string& remoteAddr, const signalRequest& req);
bool decodeSignalRequest(const std::string& body, signalRequest& out);
bool decodeInputEvent(const std::string& text, inputEvent& ev);
// The body of an error response.
std::string signalErrorBody(const std::string& message);
// The refusal of an offer whose video the host cannot send (no H.264 with packetization
// mode 1 in a video section the device receives).
inline constexpr const char* errNoH264 = "no supported video codec: the device must offer H.264";
// The refusal of an offer that arrives while too many other offer bodies are being read.
inline constexpr const char* errOffersBusy = "host busy: too many offers arriving at once, try again";

inline constexpr size_t maxOfferBytes = 1 << 20;
inline constexpr size_t maxInputMessage = 64 * 1024;
inline constexpr size_t maxControlMessage = 1 << 20;

// Lock order: sendMu_ (the fan-out of host messages) or injectMu_ (input injection and
// held-input releases), each taken before mu_ (the group's state and the roster); the two
// are never held together. A peer's own mu is taken alone, never while mu_ is held. mu_ is
// never held across a media-backend call, a data-channel send or a peer-connection close.
// Tasks: every task of a peer (its grace timer, its congestion-control drive) belongs to
// the group, which joins them in close and in its destructor. A closed media backend is
// kept until the next admission or the group's close, so that it is released (and its
// tasks joined) on a thread of the group's callers, never on one of its own tasks.
class peerGroup : public mediaGroup {
 public:
  peerGroup(std::string tag, options opts, mediaFactory newMedia, pcFactory newPC);
  // Joins every task of the peers. Normally close comes first; peers still open then have
  // their close signals raised (which ends their tasks) but are not closed.
  ~peerGroup() override;

  // POST /api/v1/webrtc/offer
  httpResponse handleOffer(const httpRequest& req);

  struct admitResult {
    std::shared_ptr<peer> p;
    std::shared_ptr<peer> replaced;
    std::string err;
  };
  admitResult admit(const std::string& key, const std::string& label, const std::string& name, bool ltrCapable);

  void peerConnected(const std::shared_ptr<peer>& p);
  void peerClosed(const std::shared_ptr<peer>& p, const std::string& reason);
  void mediaFailed(peerMedia* m, const std::string& reason) override;
  // Closes every peer with reason, then joins the peers' tasks and releases the closed
  // media backends. Idempotent; a device that comes later is refused ("host shutting
  // down"), so that no new task starts behind the join.
  void close(const std::string& reason);
  std::shared_ptr<peerMedia> currentMedia();
  std::vector<uint64_t> connectedIDs();

  void applyChange(const std::shared_ptr<peerMedia>& m, const std::optional<controlChange>& ch);
  void broadcastRoles();
  // A device's bitrate request (bps > 0; 0 or less keeps the stored one) enters the rule;
  // with fromDrive, the host's drive's target for a device it drives, ignored once the
  // device adapts itself.
  void peerBitrate(const std::shared_ptr<peer>& p, int64_t bps, const std::string& source, bool fromDrive = false);
  // Whether the host drives the device's bitrate from its estimate: every device under
  // "gcc"; under "off", a device until it sends a bitrate request of its own.
  bool drives(uint64_t id);
  void recomputeBitrate(const std::shared_ptr<peerMedia>& m, const std::string& reason);
  // Records a driven device's bandwidth estimate; the video is paced at no more than the lowest.
  void peerEstimate(const std::shared_ptr<peer>& p, int64_t bps);
  // Paces the video at no more than the lowest estimate of the driven devices that have one.
  void recomputePaceLimit();

  // Data channels.
  void controlOpened(const std::shared_ptr<peer>& p, const std::shared_ptr<dataChannel>& ch);
  void broadcast(peerMedia* m, const std::string& text) override;
  void broadcastUpdate();
  void handleControl(const std::shared_ptr<peer>& p, const std::string& text);
  void handleInput(const std::shared_ptr<peer>& p, const std::shared_ptr<dataChannel>& ch, const std::string& text);
  void handleUpdateRequest(const std::shared_ptr<peer>& p, const std::string& text, bool isController);

  void logf(const std::string& text) const;

  const std::string tag;
  peerTiming timing;
  std::shared_ptr<hostUpdater> updater;

  // For tests and diagnostics.
  size_t peerCount();
  int connectedCount();
  int64_t lastBitrateValue();
  // The encoder's rate as the group set it (0: not set by the group yet).
  int64_t encoderRateValue();
  std::map<std::string, std::string> stickyMessages();
  bool isController(uint64_t id);
  std::optional<rosterPeer> rosterEntry(uint64_t id);

 private:
  void recomputeLTR();       // under mu
  int64_t lowestEstimate();  // under mu; 0 when no device has one
  // Lifts the capture's picture steps once no device is driven by the host.
  void liftCaptureSteps();
  // Releases the backends closed so far, outside the lock.
  void releaseRetired();
  // One handler per control message type, after decodeControl (channels.cpp).
  void updateRequest(const std::shared_ptr<peer>& p, const std::string& version, bool isController);
  void onBitrateRequest(const std::shared_ptr<peer>& p, int64_t bps);
  void onQuality(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m, const qualityRequest& q,
                 bool isCtl);
  void onTakeover(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m);
  void onClipboard(const std::shared_ptr<peer>& p, const std::shared_ptr<peerMedia>& m, const std::string& s,
                   bool isCtl);
  // A line a device caused with a message the host refuses or does not understand: at most
  // a few a second per device, the next one let through says how many were left out.
  void deviceLine(const std::shared_ptr<peer>& p, const std::string& line);
  logLimiter deviceLines_{std::chrono::seconds(1), 5};

  mediaFactory newMedia_;
  pcFactory newPC_;
  friend class peer;

  std::mutex sendMu_;
  std::mutex injectMu_;
  std::mutex mu_;
  std::shared_ptr<peerMedia> media_;
  bool mediaStarted_ = false;
  roster roster_;
  std::map<uint64_t, std::shared_ptr<peer>> peers_;
  std::map<std::string, std::string> sticky_;
  uint64_t nextID_ = 0;
  int64_t lastBitrate_ = 0;
  int64_t lastPaceLimit_ = 0;
  // The encoder's rate: lastBitrate_ capped by the lowest estimate of the driven devices
  // (under mu_).
  encoderRateFollower encoderRate_;
  // The capture's picture on a slow path of a driven device, from the encoder's rate (under mu_).
  captureStepRule captureSteps_;
  int connected_ = 0;
  bool closed_ = false;                              // close has begun: no more admissions
  std::vector<std::shared_ptr<peerMedia>> retired_;  // closed backends not yet released

  taskSet tasks_;  // the peers' tasks
};

// Message types whose latest text is replayed to a device whose control channel opens.
inline const char* const stickyTypes[] = {"hostinfo", "encoder", "displays", "switching", "cursor", "clipboard"};

}  // namespace norvale
