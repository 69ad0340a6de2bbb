#include "desktop/win/input_win.h"

#include "app/log.h"
#include "desktop/win/win_util.h"

namespace norvale {

static_assert(sizeof(INPUT) == 40, "SendInput takes 40-byte records on x64");

uint16_t mapVirtualKey(uint16_t vk) { return static_cast<uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); }

std::vector<INPUT> toWinInputs(const inputBatch& batch) {
  std::vector<INPUT> out(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    const winInput& w = batch[i];
    INPUT& in = out[i];
    in = INPUT{};
    if (w.typ == inputKeyboard) {
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = w.wVk;
      in.ki.wScan = w.wScan;
      in.ki.dwFlags = w.dwFlags;
    } else {
      in.type = INPUT_MOUSE;
      in.mi.dx = w.dx;
      in.mi.dy = w.dy;
      in.mi.mouseData = static_cast<DWORD>(w.mouseData);
      in.mi.dwFlags = w.dwFlags;
    }
  }
  return out;
}

std::string desktopName(HDESK desk) {
  wchar_t buf[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(desk, UOI_NAME, buf, sizeof buf, &needed)) return "";
  buf[255] = 0;
  return utf8FromWide(buf);
}

HDESK openInputDesktop(std::string& name) {
  HDESK d = OpenInputDesktop(0, FALSE, MAXIMUM_ALLOWED);
  name = d ? desktopName(d) : "";
  return d;
}

winInputSink::~winInputSink() {
  if (attached_) CloseDesktop(attached_);
}

void winInputSink::tick() {
  std::string name;
  HDESK d = openInputDesktop(name);
  if (!d) return;
  if (attached_ && name == attachedName_) {
    CloseDesktop(d);
    return;
  }
  if (SetThreadDesktop(d)) {
    if (attached_) CloseDesktop(attached_);
    attached_ = d;
    attachedName_ = name;
    logLine("norvale-webrtc-host: injection attached to input desktop " + quoteStr(name));
    return;
  }
  DWORD e = GetLastError();
  logLine("norvale-webrtc-host: SetThreadDesktop(" + quoteStr(name) + ") FAILED (" + winErrorText(e) +
          "); input still on " + quoteStr(attachedName_));
  CloseDesktop(d);
}

size_t winInputSink::send(const inputBatch& batch, std::string& err) {
  if (batch.empty()) return 0;
  std::vector<INPUT> in = toWinInputs(batch);
  UINT n = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  if (n != in.size()) err = winErrorText(GetLastError());
  return n;
}

inputInjector::sinkFactory winInputSinkFactory() {
  return [] { return std::unique_ptr<inputSink>(new winInputSink()); };
}

}  // namespace norvale
