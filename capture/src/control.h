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

  // At most this many acknowledgements wait for the loop; when the loop is held
  // up (by a blocked write), the oldest are dropped: only the newest identifiers
  // can still name a stored frame.
  static constexpr std::size_t kMaxPendingAcks = 64;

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

// Cuts the bytes read from standard input into lines and applies each one.
// A line longer than kMaxLine bytes is cut there and reported as an unknown
// command; the rest of it, up to its line feed, is dropped.
class CommandStream {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  // diag receives every "unknown command" line.
  CommandStream(ControlState& state, void (*diag)(std::string_view line)) : state_(state), diag_(diag) {}

  // Takes the next bytes read. Returns false when the input must end (a line
  // that is not valid UTF-8).
  bool feed(std::string_view bytes);
  // The input has ended: a last line without a line feed still counts.
  void finish();

 private:
  bool apply(std::string_view line);

  ControlState& state_;
  void (*diag_)(std::string_view);
  std::string pending_;
  bool discarding_ = false;  // inside the rest of a line that was cut
};

}  // namespace norvale::capture
