// A data channel the device opened on a webrtcbin connection.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "transport/gst_ptr.h"
#include "transport/webrtc.h"

namespace norvale {

class gstDataChannel : public dataChannel {
 public:
  explicit gstDataChannel(GstWebRTCDataChannel* ch);
  const std::string& label() const override { return label_; }
  // Sends while the channel is open and not marked closed.
  bool send(const std::string& text) override;

  std::once_flag opened;  // the open notification goes out once
  std::atomic<bool> closed{false};

 private:
  gstObjectPtr<GstWebRTCDataChannel> ch_;
  std::string label_;
};

}  // namespace norvale
