// The broker's media backend: every backend operation becomes a frame to the worker, and
// every frame of the worker becomes a track write or a device message. Between the
// worker's video and the track sit a queue of 8 access units and a video gate that keeps
// pictures referencing a dropped one from reaching the devices.
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/closable_queue.h"
#include "app/close_signal.h"
#include "app/options.h"
#include "app/task_set.h"
#include "broker/ipc.h"
#include "media/ltr.h"
#include "media/media.h"

namespace norvale {

class rtpPacer;
class videoWriter;
class workerManager;
class opusTrackWriter;

// Tasks: the video pump and the delayed repair request run in tasks_ with a plain pointer
// to the backend; close joins them and the pacer, the destructor joins what is left. The
// worker's frames arrive on the worker manager's tasks, which hold the backend only weakly.
// Locks: mu_ (curFPS_, chosen_, the switching notices) is taken alone; the video queue has its own, inside.
class brokerMedia : public peerMedia, public std::enable_shared_from_this<brokerMedia> {
 public:
  static constexpr size_t videoQueueLen = 8;
  static constexpr auto keyWait = std::chrono::milliseconds(250);
  static constexpr auto gateTimeout = std::chrono::milliseconds(1500);

  brokerMedia(mediaGroup* g, std::shared_ptr<workerManager> wm);
  ~brokerMedia() override;

  // ---- peerMedia ----
  void applyClipboard(const std::string& text) override;
  void applyDisplay(int index) override;
  void applyQuality(const qualityRequest& q) override;
  std::shared_ptr<rtpTrack> audioTrack() override;
  int64_t bitrateCeiling() override { return ccCeiling_.load(); }
  // Stops once, then joins every task (the calling one excepted).
  void close(const std::string& reason) override;
  void inject(const inputEvent& ev, const std::string& raw) override;
  void ltrAck(uint32_t id) override;
  void recoverPicture(bool ltr) override { recover(false, ltr); }
  void requestIDR(bool force) override { recover(force, false); }
  void setBitrate(int64_t bps, const std::string& reason) override;
  void limitPacing(int64_t bps) override;
  int64_t videoHeldNs() override;
  void start() override;
  int64_t videoBytesSent() override;
  std::shared_ptr<rtpTrack> videoTrack() override { return video_; }

  // A frame of the current worker (the manager's read tasks).
  void workerSink(frameType t, std::vector<uint8_t> payload);
  void notifySwitching(bool on);
  // A launch failed and waits to be tried again (a desktop not up yet): the devices are
  // told that the desktop is switching, unless they were told so already.
  void notifyWaiting();
  // The manager gave up starting a worker: the devices learn why they see nothing.
  void notifyWorkerFailed();
  // What the devices chose, to a worker that has just become current.
  void resendSettings();
  void notifySecureDesktop(bool on);
  void setFPS(int fps);
  void announceEncoder();
  void requestRepairIDR();

  // For tests: video units dropped by back-pressure, and whether the gate is closed.
  uint64_t videoDrops() const { return videoDrops_.load(); }
  bool gateClosed() const { return gateUntilIDR_.load(); }
  // The pump and pacer can be left out (tests of the queue and the gate).
  void startPump();

 private:
  void queueSwitching(bool on, bool onlyIfOff);
  void videoFrame(std::vector<uint8_t> au);
  bool offerVideo(std::vector<uint8_t>&& au, std::chrono::milliseconds wait);
  void videoPump();
  void closeVideoGate();
  bool openVideoGate(const char* reason);
  void recover(bool force, bool ltr);
  void sendCtrl(const std::string& line);
  void broadcast(const std::string& text);

  mediaGroup* g_;
  const options opts_;
  std::shared_ptr<workerManager> wm_;
  std::shared_ptr<rtpTrack> video_;
  std::unique_ptr<opusTrackWriter> audio_;
  std::unique_ptr<rtpPacer> pacer_;
  std::unique_ptr<videoWriter> writer_;
  recoveryPolicy rec_;
  closeSignal closedCh_;
  std::once_flag closeOnce_, pumpOnce_;

  // The video queue between the worker's reader and the pump.
  closableQueue<std::vector<uint8_t>> videoCh_{videoQueueLen};

  std::atomic<uint64_t> videoDrops_{0};
  std::atomic<bool> gateUntilIDR_{false};
  std::atomic<int64_t> gateSince_{0};
  std::atomic<uint64_t> gateSkipped_{0};
  std::atomic<bool> repairIDRPending_{false};
  std::atomic<int64_t> ccCeiling_{0};
  std::atomic<bool> encoderAnnounced_{false}, encoderPending_{false};

  // The settings the devices chose (unset: -1 or 0), re-sent to every new worker.
  struct chosenSettings {
    int fps = 0;
    int maxWidth = -1;
    int64_t bitrate = 0;
    int display = -1;
  };

  std::mutex mu_;
  int curFPS_ = 30;
  chosenSettings chosen_;
  bool switchingOn_ = false;  // the last switching notice (without a reason) said on
  // Switching notices not yet sent, in the order the flag took them, and whether a thread
  // is sending them.
  std::deque<bool> switchingSends_;
  bool switchingSending_ = false;

  taskSet tasks_;
};

// The broker's backend factory for its peer group.
std::shared_ptr<peerMedia> newBrokerMedia(mediaGroup& g, const std::shared_ptr<workerManager>& wm, std::string& err);

}  // namespace norvale
