// The direct media backend: capture, audio and desktop work in this same process.
#pragma once
#include <memory>
#include <string>

#include "media/media.h"

namespace norvale {

// The direct factory of the peer group.
std::shared_ptr<peerMedia> newMacMedia(mediaGroup& g, std::string& err);

}  // namespace norvale
