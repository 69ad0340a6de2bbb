// Shared by the host's fuzz targets: log lines go nowhere (a long run would otherwise
// keep them all), and a peer group over fake connections and a recording backend.
#pragma once
#include <memory>
#include <string>

#include "../host/fakes.h"
#include "app/log.h"

namespace norvale::fuzzing {

inline void quietLog() {
  static const bool once = (setLogSink([](const std::string&) {}), true);
  (void)once;
}

struct fuzzGroup {
  explicit fuzzGroup(options o = {}) {
    quietLog();
    o.turnPort = 0;
    group = std::make_unique<peerGroup>(
        "norvale-webrtc-host", o,
        [this](mediaGroup&, std::string&) -> std::shared_ptr<peerMedia> {
          media = std::make_shared<testing::recordingMedia>();
          return media;
        },
        [this](const pcConfig&, std::string&) -> std::shared_ptr<peerConnection> {
          pc = std::make_shared<testing::fakePC>();
          return pc;
        });
  }
  ~fuzzGroup() { group->close("fuzz input done"); }
  std::shared_ptr<testing::recordingMedia> media;
  std::shared_ptr<testing::fakePC> pc;
  std::unique_ptr<peerGroup> group;
};

}  // namespace norvale::fuzzing
