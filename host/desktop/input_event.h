// The input record a device sends on its "input" channel.
#pragma once
#include <cstdint>
#include <string>

namespace norvale {

// One input message from a device; missing keys leave the zero value.
struct inputEvent {
  std::string t;
  double x = 0;
  double y = 0;
  std::string b;
  bool down = false;
  int64_t dx = 0;
  int64_t dy = 0;
  int64_t code = 0;
  std::string s;
  int64_t ts = 0;
  bool operator==(const inputEvent&) const = default;
};

// Key codes are HID usages of the keyboard page, 0..maxKeyUsage; mouse buttons are "left",
// "right" and "middle". Anything else stands for no key or button of a keyboard or mouse.
inline constexpr int64_t maxKeyUsage = 0xFF;
inline bool isKeyUsage(int64_t code) { return code >= 0 && code <= maxKeyUsage; }
inline bool isMouseButton(const std::string& b) { return b == "left" || b == "right" || b == "middle"; }

}  // namespace norvale
