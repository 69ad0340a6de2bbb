// The task that tears closed webrtcbin connections down. Stopping a pipeline waits for
// its streaming threads, so it never runs on one of them (nor on the caller's task, which
// may be one): closed connections are handed to this task, in order.
#pragma once
#include <chrono>
#include <functional>

namespace norvale {

// Queues one teardown; the task starts with the first and ends at process exit, after
// the queued teardowns.
void reapLater(std::function<void()> teardown);
// Waits (at most limit) until every queued teardown has run.
void drainReaper(std::chrono::milliseconds limit);

}  // namespace norvale
