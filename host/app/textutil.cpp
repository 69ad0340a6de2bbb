#include "app/textutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/log.h"

namespace norvale {

std::string trimSpace(std::string_view s) {
  auto isSp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSp(s[b])) b++;
  while (e > b && isSp(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

int64_t parseBitrateBps(std::string_view text) {
  std::string s = trimSpace(text);
  if (s.empty()) return 0;
  double mult = 1;
  char last = s.back();
  if (last == 'K' || last == 'k') {
    mult = 1000;
    s.pop_back();
  } else if (last == 'M' || last == 'm') {
    mult = 1000000;
    s.pop_back();
  }
  if (s.empty()) return 0;
  // A decimal floating-point number and nothing else.
  for (char c : s)
    if (!(isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return 0;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return 0;
  double r = std::trunc(v * mult);
  if (!std::isfinite(r) || r >= 9.2e18 || r <= -9.2e18) return 0;
  return static_cast<int64_t>(r);
}

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        cur += c;
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

size_t prefixLogger::write(const char* data, size_t n) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lk(mu_);
    buf_.append(data, n);
    size_t start = 0, nl;
    while ((nl = buf_.find('\n', start)) != std::string::npos) {
      std::string line = buf_.substr(start, nl - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      lines.push_back(std::move(line));
      start = nl + 1;
    }
    buf_.erase(0, start);
    // A child that never ends its line cannot grow the buffer: it is logged in pieces.
    while (buf_.size() >= maxLine) {
      lines.push_back(buf_.substr(0, maxLine));
      buf_.erase(0, maxLine);
    }
    // Lines are logged under the lock so that one child's lines keep their order.
    for (auto& l : lines) {
      logLine(prefix_ + l);
      if (onLine_) onLine_(l);
    }
  }
  return n;
}

bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  if (hp.find(':') != colon) return false;  // too many colons
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

bool inTailnetRange(const std::string& addr, std::string& v4) {
  in_addr a4{};
  in6_addr a6{};
  unsigned char b[4];
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    memcpy(b, &a4, 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    memcpy(b, &a6.s6_addr[12], 4);
  } else {
    return false;
  }
  if (b[0] != 100 || b[1] < 64 || b[1] > 127) return false;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, b, buf, sizeof buf);
  v4 = buf;
  return true;
}

std::vector<std::string> tailnetLines(const std::string& listen, const std::vector<tailnetAddr>& addrs) {
  std::string host, port;
  if (!splitHostPort(listen, host, port) || port.empty()) port = "8771";
  std::vector<std::string> out;
  for (auto& a : addrs) {
    std::string v4;
    if (!inTailnetRange(a.addr, v4)) continue;
    out.push_back("norvale-webrtc-host: tailnet IP " + v4 + " (interface " + quoteStr(a.ifname) +
                  ") — iOS App 连接地址: " + v4 + ":" + port);
  }
  if (out.empty())
    out.push_back(
        "norvale-webrtc-host: 未检测到 tailnet IP（100.64.0.0/10）。请确认本机 Norvale 客户端已连接（TUN "
        "网卡在线），否则 iOS 端无法到达本服务。");
  return out;
}

void logTailnetAddresses(const std::string& listen) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::vector<tailnetAddr> addrs;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    addrs.push_back({ifa->ifa_name, buf});
  }
  freeifaddrs(list);
  for (auto& l : tailnetLines(listen, addrs)) logLine(l);
}

std::u16string utf16Units(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    uint8_t b0 = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t width = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (cont(i + 1)) {
        cp = ((b0 & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
        width = 2;
      }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      uint8_t lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogate halves
      if (i + 1 < s.size()) {
        uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
        if (b1 >= lo && b1 <= hi && cont(i + 2)) {
          cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
          width = 3;
        }
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      uint8_t lo = 0x80, hi = 0xBF;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
      if (i + 1 < s.size()) {
        uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
        if (b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3)) {
          cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) |
               (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
          width = 4;
        }
      }
    }
    i += width;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace norvale
