#include "desktop/win/cursor_win.h"

namespace norvale {

const std::map<int, std::string>& standardCursorNames() {
  static const std::map<int, std::string> names = {
      {32512, "arrow"},    {32513, "ibeam"},    {32514, "wait"},        {32515, "cross"},  {32516, "uparrow"},
      {32642, "sizenwse"}, {32643, "sizenesw"}, {32644, "sizewe"},      {32645, "sizens"}, {32646, "sizeall"},
      {32648, "no"},       {32649, "hand"},     {32650, "appstarting"},
  };
  return names;
}

bool winCursor::position(double& px, double& py) {
  POINT p;
  if (!GetCursorPos(&p)) return false;
  px = p.x;
  py = p.y;
  return true;
}

std::string winCursor::shape() {
  std::call_once(once_, [this] {
    for (const auto& [id, name] : standardCursorNames()) {
      HCURSOR h = LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
      if (h) known_.emplace(h, name);
    }
  });
  CURSORINFO ci = {};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING)) return "";
  auto it = known_.find(ci.hCursor);
  return it == known_.end() ? "" : it->second;
}

}  // namespace norvale
