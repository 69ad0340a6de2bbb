// State shared between the command reader and the encoding loop, and the
// parser of the command lines that arrive on standard input.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::capture {

struct ControlState {
    std::atomic<std::uint32_t> pendingBitrate{0};
    std::atomic<bool> idrRequested{false};
    std::atomic<bool> ltrRefreshRequested{false};
    std::atomic<bool> stopRequested{false};

    void appendAck(std::uint32_t id);
    // Moves every pending acknowledgement into out (which is cleared first).
    void takeAcks(std::vector<std::uint32_t>& out);

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> ackedLtrIds_;
};

// Applies one line read from standard input (its line end already removed or
// not). Returns the text of an "unknown command" diagnostic line, or empty.
std::string applyCommand(std::string_view line, ControlState& state);

// Strips one trailing "\n" and then one "\r".
std::string_view stripLineEnd(std::string_view line);

bool isValidUtf8(std::string_view text);

}  // namespace norvale::capture
