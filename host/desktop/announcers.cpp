#include "desktop/announcers.h"

#include <cmath>

#include "app/jsonutil.h"
#include "app/log.h"
#include "app/textutil.h"

namespace norvale {

std::string compactJSON(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      } else if (c == '<') {
        out += "\\u003c";
        continue;
      } else if (c == '>') {
        out += "\\u003e";
        continue;
      } else if (c == '&') {
        out += "\\u0026";
        continue;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

std::string cursorMessage(double x, double y, const std::string& shape) {
  return sfmt("{\"t\":\"cursor\",\"x\":%.4f,\"y\":%.4f,\"c\":%s}", x, y, quoteStr(shape).c_str());
}

announcers::announcers(announcerConfig cfg) : cfg_(std::move(cfg)) {}

bool announcers::closedWithin(std::chrono::milliseconds d) {
  if (!cfg_.waitClosed) return true;
  return cfg_.waitClosed(d);
}

void announcers::log(const std::string& msg) { logLine(cfg_.logPrefix + msg); }

std::string announcers::lastClipboard() {
  std::lock_guard<std::mutex> lk(mu_);
  return lastClipboard_;
}

std::string announcers::lastDisplays() {
  std::lock_guard<std::mutex> lk(mu_);
  return lastDisplays_;
}

void announcers::cursorLoop() {
  auto& p = cfg_.pointer;
  double x = 0, y = 0;
  if (!p || !p->cursorPosition(x, y)) return;
  bool sent = false;
  double lastX = 0, lastY = 0;
  std::string lastShape;
  while (!closedWithin(cfg_.cursorEvery)) {
    if (!p->cursorPosition(x, y)) continue;
    std::string shape = p->cursorShape();
    if (sent && std::fabs(x - lastX) < 0.0004 && std::fabs(y - lastY) < 0.0004 && shape == lastShape) continue;
    if (cfg_.deliver && !cfg_.deliver("cursor", cursorMessage(x, y, shape))) return;
    sent = true;
    lastX = x;
    lastY = y;
    lastShape = shape;
  }
}

void announcers::clipboardSync() {
  if (!cfg_.clipboardSync) return;
  pushClipboard();
  while (!closedWithin(cfg_.clipboardEvery)) pushClipboard();
}

void announcers::pushClipboard() {
  std::string text;
  if (!cfg_.clipboard || !cfg_.clipboard->readClipboard(text) || text.empty()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (text == lastClipboard_) return;
    lastClipboard_ = text;
  }
  std::string msg = encodeJSON(json{{"s", text}, {"t", "clipboard"}});
  if (cfg_.deliver && !cfg_.deliver("clipboard", msg)) return;
  log(sfmt(cfg_.worker ? "[clipboard] host → client (%d bytes)" : "[clipboard] host → clients (%d bytes)",
           static_cast<int>(text.size())));
}

void announcers::applyClipboard(const std::string& text) {
  if (!cfg_.clipboardSync || text.empty()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastClipboard_ = text;
  }
  if (cfg_.clipboard && cfg_.clipboard->writeClipboard(text)) {
    log(sfmt("[clipboard] client → host (%d bytes)", static_cast<int>(text.size())));
  } else {
    log(cfg_.worker ? "[clipboard] write failed (no clipboard tool?)"
                    : "[clipboard] write failed (no clipboard tool available?)");
  }
}

void announcers::displayWatch(bool forceFirst) {
  if (!cfg_.captureCommand) return;
  maybeAnnounceDisplays(forceFirst);
  while (!closedWithin(cfg_.displaysEvery)) maybeAnnounceDisplays(false);
}

void announcers::maybeAnnounceDisplays(bool force) {
  if (!cfg_.captureCommand || !cfg_.probe) return;
  auto words = splitArgs(*cfg_.captureCommand);
  if (words.empty()) return;
  std::string out, err;
  if (!cfg_.probe->listDisplays(words[0], out, err)) {
    log("list-displays failed: " + err);
    return;
  }
  size_t count = 0;
  try {
    json list = json::parse(out);
    if (!list.is_array()) throw std::runtime_error("the display list is not a JSON array");
    count = list.size();
  } catch (const std::exception& e) {
    log(std::string("list-displays parse failed: ") + e.what());
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    changed = out != lastDisplays_;
    lastDisplays_ = out;
  }
  int current = cfg_.clampDisplay ? cfg_.clampDisplay(count) : 0;
  if (!force && !changed) return;
  std::string msg = sfmt("{\"current\":%d,\"list\":%s,\"t\":\"displays\"}", current, compactJSON(out).c_str());
  if (cfg_.deliver && !cfg_.deliver("displays", msg)) return;
  log(sfmt("announced %d display(s)%s", static_cast<int>(count), changed && !force ? " (topology changed)" : ""));
}

}  // namespace norvale
