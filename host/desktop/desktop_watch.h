// The secure-desktop watch: tells its owner when input goes to a desktop the host cannot
// see or drive (the platform decides what that is).
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace norvale {

// waitClosed(d) waits up to d for the owner's close signal and returns true once it is
// raised. The callback runs on the returned thread, which ends when the owner closes; the
// caller joins it.
std::thread startSecureDesktopWatch(std::function<bool(std::chrono::milliseconds)> waitClosed,
                                    std::function<void(bool secure)> callback);

}  // namespace norvale
