// The list of displays and its JSON form for --list-displays.
#pragma once

#include <string>
#include <vector>

namespace norvale::capture {

struct DisplayInfo {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool primary = false;
  unsigned long nameAtom = 0;  // how the window system names the monitor (0: unnamed)
};

// Moves the first primary display to the front; the others keep their order.
void primaryFirst(std::vector<DisplayInfo>& displays);

// [{"index":0,"name":"Display 1","width":1920,"height":1080,"primary":true},...]
std::string displayListJson(const std::vector<DisplayInfo>& displays);

}  // namespace norvale::capture
