// The secure-desktop watch. An X session has no separate secure input desktop.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace norvale {

// waitClosed(d) waits up to d for the owner's close signal and returns true once it is
// raised. The callback is told false once, from the returned thread, which then ends; the
// caller joins it.
std::thread startSecureDesktopWatch(std::function<bool(std::chrono::milliseconds)> waitClosed,
                                    std::function<void(bool secure)> callback);

}  // namespace norvale
