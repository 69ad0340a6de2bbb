#include "app/data_dir.h"

#include <cstdlib>

namespace norvale {

std::string dataDir() {
  if (const char* s = getenv("STATE_DIRECTORY"); s && *s) {
    std::string v(s);
    return v.substr(0, v.find(':'));
  }
  return "/var/lib/norvale/webrtc-host";
}

}  // namespace norvale
