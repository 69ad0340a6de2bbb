// What a client sends before the signalling server routes its request: the head and body
// through the request meter, in pieces of the sizes the input chooses, and a Host header
// value with the listen host it is checked against. The meter never lets more through
// than its budgets; the Host check never passes a value it should refuse.
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "session/http_server.h"

using namespace norvale;

namespace {

// Counts what the meter should see: the head up to the first line that is only "\r\n"
// (after the request line), then the body.
struct expected {
  size_t head = 0, body = 0;
  int lines = 0;
  bool inHead = true;
  std::string line;
  void add(char c) {
    if (!inHead) {
      body++;
      return;
    }
    head++;
    if (c != '\n') {
      line += c;
      return;
    }
    if (line == "\r" && lines > 0)
      inHead = false;
    else
      lines++;
    line.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  httpLimits lim;
  lim.maxHeadBytes = 64 + data[0];
  lim.maxHeaders = data[1] % 8;
  lim.maxBodyBytes = data[2];
  std::string in(reinterpret_cast<const char*>(data + 3), size - 3);

  // The meter, fed in pieces whose sizes come from the input itself.
  requestMeter meter(lim);
  expected want;
  size_t off = 0, piece = 1;
  bool refused = false;
  while (off < in.size() && !refused) {
    size_t n = std::min(in.size() - off, piece);
    refused = !meter.take(in.data() + off, n);
    for (size_t i = 0; i < n; i++) want.add(in[off + i]);
    piece = 1 + static_cast<unsigned char>(in[off]) % 17;
    off += n;
  }
  bool over = want.head > lim.maxHeadBytes || want.lines > lim.maxHeaders + 1 || want.body > lim.maxBodyBytes;
  // Refused exactly when past a budget (a refusal may come within the piece that crossed it).
  if (refused != over) abort();
  if (meter.headTooLarge() && !(want.head > lim.maxHeadBytes || want.lines > lim.maxHeaders + 1)) abort();

  // The Host check: the first line is the Host value, the second the listen host.
  size_t nl = in.find('\n');
  std::string host = in.substr(0, nl);
  std::string listen = nl == std::string::npos ? "" : in.substr(nl + 1, in.find('\n', nl + 1) - nl - 1);
  if (hostServed(host, listen) && !host.empty()) {
    // What passes is an address literal, localhost or the listen host, each with a port
    // of digits at most.
    std::string name = host;
    if (name[0] == '[') {
      size_t end = name.find(']');
      if (end == std::string::npos) abort();
      in6_addr a6;
      if (inet_pton(AF_INET6, name.substr(1, end - 1).c_str(), &a6) != 1) abort();
    } else {
      name = name.substr(0, name.find(':'));
      in_addr a4;
      if (inet_pton(AF_INET, name.c_str(), &a4) != 1) {
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string own = listen;
        for (char& c : own) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (!own.empty() && own.back() == '.') own.pop_back();
        if (name != "localhost" && (own.empty() || name != own)) abort();
      }
    }
  }
  return 0;
}
