// Splitter throughput against memcpy of the same bytes, the pacer's achieved rate against
// its target, and what pacing adds to the last packet of one picture at several pace
// factors. Prints figures; asserts nothing.
//   media_bench [stream.h264]   (without a file, a synthetic stream of 1080p-sized units)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "media/annexb.h"
#include "transport/pacer.h"

using namespace norvale;
using clk = std::chrono::steady_clock;

static std::vector<uint8_t> syntheticStream(size_t units) {
  std::mt19937 rng(7);
  std::vector<uint8_t> s;
  for (size_t u = 0; u < units; u++) {
    for (int b : {0, 0, 0, 1, 0x09, 0xF0}) s.push_back(static_cast<uint8_t>(b));
    size_t size = u % 60 == 0 ? 200000 : 20000 + rng() % 40000;
    for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(u % 60 == 0 ? 0x65 : 0x41)})
      s.push_back(b);
    for (size_t i = 0; i < size; i++) {
      uint8_t b = static_cast<uint8_t>(rng());
      // Keep the payload free of start codes, as emulation prevention does.
      if (b == 0 && s.size() >= 1 && s.back() == 0) b = 3;
      s.push_back(b);
    }
  }
  return s;
}

int main(int argc, char** argv) {
  std::vector<uint8_t> stream;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    stream.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  } else {
    stream = syntheticStream(600);
  }
  const int rounds = 5;
  double bestSplit = 1e9, bestCopy = 1e9;
  size_t units = 0;
  std::vector<uint8_t> dst(stream.size());
  for (int r = 0; r < rounds; r++) {
    auto t0 = clk::now();
    size_t pos = 0;
    units = 0;
    (void)streamAnnexBAccessUnits(
        [&](uint8_t* b, size_t n, std::string&) -> long {
          size_t k = std::min(n, stream.size() - pos);
          memcpy(b, stream.data() + pos, k);
          pos += k;
          return static_cast<long>(k);
        },
        [&](const bytes&) {
          units++;
          return std::string();
        });
    auto t1 = clk::now();
    memcpy(dst.data(), stream.data(), stream.size());
    auto t2 = clk::now();
    bestSplit = std::min(bestSplit, std::chrono::duration<double>(t1 - t0).count());
    bestCopy = std::min(bestCopy, std::chrono::duration<double>(t2 - t1).count());
  }
  double mb = static_cast<double>(stream.size()) / 1e6;
  printf("splitter: %.1f MB in %zu access units: %.0f MB/s; memcpy %.0f MB/s; ratio %.3f (goal >= 0.3)\n", mb, units,
         mb / bestSplit, mb / bestCopy, bestCopy / bestSplit);

  // Pacer: 1.5 s of 1200-byte packets at 16 Mbit/s × 3 (target 6,000,000 B/s).
  size_t bytesOut = 0;
  rtpPacer p(
      [&](std::span<const rtpPacket> run) {
        for (const auto& pk : run) bytesOut += pk.size();
      },
      3.0, 48000000, 16000000);
  p.start();
  auto t0 = clk::now();
  std::vector<rtpPacket> batch(250, rtpPacket(1200));
  while (clk::now() - t0 < std::chrono::milliseconds(1500)) p.push(batch);
  double secs = std::chrono::duration<double>(clk::now() - t0).count();
  p.stop();
  double target = p.rate();
  // Bytes charged include the 48-byte overhead per packet; the first 19,200 bytes are free.
  double charged = static_cast<double>(bytesOut) * (1248.0 / 1200.0) - rtpPacer::bucketBytes;
  printf("pacer: achieved %.0f B/s charged against a target of %.0f B/s: %.3f of target (goal within 5%%)\n",
         charged / secs, target, charged / secs / target);

  // Cost of pacing on one picture arriving after a pause (the bucket full): the time from
  // the hand-over to the last packet's write, at 16 Mbit/s with the cap raised out of
  // the way, median of 9. Sizes: a 1080p key picture of a desktop, an ordinary picture at
  // 16 Mbit/s and 30 fps, a lightly changing desktop's picture.
  const std::pair<const char*, size_t> pictures[] = {
      {"key picture 200 KB", 200000}, {"ordinary 67 KB", 67000}, {"desktop 8 KB", 8000}};
  printf("pacing delay of the last packet (ms) at 16 Mbit/s, by pace factor:\n  %-20s", "");
  const double factors[] = {1.5, 2, 3, 4, 6};
  for (double f : factors) printf("  x%-5.1f", f);
  printf("\n");
  for (auto [name, size] : pictures) {
    printf("  %-20s", name);
    std::vector<rtpPacket> unit((size + 1187) / 1188, rtpPacket(1200));
    for (double f : factors) {
      std::vector<double> ms;
      for (int i = 0; i < 9; i++) {
        clk::time_point last;
        rtpPacer q([&](std::span<const rtpPacket>) { last = clk::now(); }, f, 0, 16000000);
        auto start = clk::now();
        q.sendBatch(unit);
        ms.push_back(std::chrono::duration<double, std::milli>(last - start).count());
      }
      std::nth_element(ms.begin(), ms.begin() + 4, ms.end());
      printf("  %6.2f", ms[4]);
    }
    printf("\n");
  }
  return 0;
}
