// The injector's desktop end on X11: XTest on the X display ("" = $DISPLAY).
#pragma once
#include <memory>
#include <string>

#include "desktop/input.h"

namespace norvale {

// Moves over the root window, buttons 1/2/3, wheel notches as buttons 4/5 and 6/7, keys
// through the current keymap, text as Unicode keysyms (a character the keymap lacks is bound
// to a spare keycode, in both columns, and given back once unused for a while; the spare
// keycodes are taken in turn so that a binding outlives its press in slow clients, see the
// source). Connects on the first tick,
// logs "injection attached to input desktop %q" with the display name, and connects again
// after the connection is lost.
std::unique_ptr<inputSink> newX11InputSink(const std::string& displayName = "");
inputInjector::sinkFactory x11InputSinkFactory(const std::string& displayName = "");

// The keysym an X desktop uses for a virtual key (0 when there is none).
unsigned long vkToKeysym(uint16_t vk, bool extended);
// The keysym that types a Unicode code point (0 for control characters it cannot type).
unsigned long codepointKeysym(uint32_t cp);
// Root-window pixel for an absolute 0..65535 coordinate over a side of size pixels.
int deskToRoot(int32_t a, int size);

}  // namespace norvale
