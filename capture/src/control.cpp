#include "control.h"

#include "options.h"

namespace norvale::capture {

void ControlState::appendAck(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (ackedLtrIds_.size() >= kMaxPendingAcks) ackedLtrIds_.erase(ackedLtrIds_.begin());
  ackedLtrIds_.push_back(id);
}

void ControlState::takeAcks(std::vector<std::uint32_t>& out) {
  out.clear();
  std::lock_guard lock(mutex_);
  out.swap(ackedLtrIds_);
}

std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string applyCommand(std::string_view raw, ControlState& state) {
  std::string_view line = trimSpace(stripLineEnd(raw));
  if (line.empty()) return {};
  if (line == "idr") {
    state.idrRequested.store(true);
    return {};
  }
  if (line == "ltr-refresh") {
    state.ltrRefreshRequested.store(true);
    return {};
  }
  if (line.size() >= 8) {
    if (line.substr(0, 8) == "ltr-ack ") {
      if (auto id = parseU32(trimSpace(line.substr(8)))) state.appendAck(*id);
      return {};
    }
    if (line.substr(0, 8) == "bitrate ") {
      if (auto bps = parseBitrate(line.substr(8))) state.pendingBitrate.store(*bps);
      return {};
    }
  }
  return "norvale-capture: unknown command " + std::string(line) + "\n";
}

bool CommandStream::apply(std::string_view line) {
  if (!isValidUtf8(line)) return false;
  std::string diag = applyCommand(line, state_);
  if (!diag.empty()) diag_(diag);
  return true;
}

bool CommandStream::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view head = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    bytes.remove_prefix(head.size());
    if (discarding_) {
      discarding_ = nl == std::string_view::npos;
      continue;
    }
    // Only the new bytes are searched for the line feed; a line that is still
    // open waits in pending_, never longer than kMaxLine.
    std::size_t room = kMaxLine - pending_.size();
    if (head.size() > room) {
      // Cut at the last character boundary inside the limit.
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
      pending_.append(head.substr(0, cut));
      discarding_ = head.back() != '\n';
      std::string line = std::move(pending_);
      pending_.clear();
      std::string_view text = trimSpace(line);
      if (!isValidUtf8(text)) return false;
      if (!text.empty()) diag_("norvale-capture: unknown command " + std::string(text) + "\n");
      continue;
    }
    if (nl == std::string_view::npos) {
      pending_.append(head);
      continue;
    }
    bool ok;
    if (pending_.empty()) {
      ok = apply(head);
    } else {
      pending_.append(head);
      ok = apply(pending_);
      pending_.clear();
    }
    if (!ok) return false;
  }
  return true;
}

void CommandStream::finish() {
  if (!pending_.empty()) apply(pending_);
  pending_.clear();
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace norvale::capture
