#include "display_list.h"

#include <algorithm>

namespace norvale::capture {

void primaryFirst(std::vector<DisplayInfo>& displays) {
  auto it = std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.primary; });
  if (it != displays.end()) std::rotate(displays.begin(), it, it + 1);
}

std::string displayListJson(const std::vector<DisplayInfo>& displays) {
  std::string out = "[";
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(i) + ",\"name\":\"Display " + std::to_string(i + 1) +
           "\",\"width\":" + std::to_string(d.width) + ",\"height\":" + std::to_string(d.height) +
           ",\"primary\":" + (d.primary ? "true" : "false") + "}";
  }
  out += ']';
  return out;
}

}  // namespace norvale::capture
