// Fuzz target: the standard-input command reader over arbitrary bytes, cut
// into reads of the sizes the input's first bytes choose.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "control.h"

namespace {
void ignoreLine(std::string_view) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Read sizes: 1..256 bytes, from the first two bytes of the input.
  const std::size_t first = std::size_t{data[0]} + 1, rest = std::size_t{data[1]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  norvale::capture::ControlState state;
  norvale::capture::CommandStream stream(state, ignoreLine);
  std::size_t chunk = first;
  bool open = true;
  while (open && !input.empty()) {
    std::size_t n = chunk < input.size() ? chunk : input.size();
    open = stream.feed(input.substr(0, n));
    input.remove_prefix(n);
    chunk = rest;
  }
  if (open) stream.finish();
  std::vector<std::uint32_t> acks;
  state.takeAcks(acks);
  if (acks.size() > norvale::capture::ControlState::kMaxPendingAcks) __builtin_trap();
  return 0;
}
