// The converter writes only what changed into each ring picture; every picture it
// returns must still equal a full conversion of the current capture.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "convert_libyuv.h"

namespace norvale::capture {
namespace {

std::vector<std::uint8_t> planes(const Picture& p) {
  std::vector<std::uint8_t> out;
  int cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  for (int y = 0; y < p.height; ++y) out.insert(out.end(), p.y + y * p.strideY, p.y + y * p.strideY + p.width);
  for (const std::uint8_t* plane : {p.u, p.v})
    for (int y = 0; y < ch; ++y) out.insert(out.end(), plane + y * p.strideUV, plane + y * p.strideUV + cw);
  return out;
}

struct Case {
  const char* name;
  Size source;
  Size output;
};

TEST(Converter, ChangedRegionsGiveTheSamePicturesAsFullConversion) {
  const Case cases[] = {
      {"even size", {64, 48}, {64, 48}},
      {"odd size", {63, 47}, {63, 47}},
      {"scaled", {64, 48}, {32, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = static_cast<int>(c.source.width), h = static_cast<int>(c.source.height);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x40);
    auto partial = makeLibyuvConverter(c.source, c.output);
    std::mt19937 rng(7);
    for (unsigned n = 0; n < 60; ++n) {
      // Paint a rectangle at odd or even coordinates; every fifth picture reports nothing
      // changed (a repeated picture), every seventh an unknown change.
      Rect r{static_cast<int>(rng() % w), static_cast<int>(rng() % h), static_cast<int>(1 + rng() % 9),
             static_cast<int>(1 + rng() % 9)};
      std::optional<Rect> dirty = r;
      if (n % 5 == 4) {
        dirty = Rect{};
      } else {
        Rect in = r.clipped(w, h);
        std::uint8_t value = static_cast<std::uint8_t>(rng());
        for (int y = in.y; y < in.y + in.height; ++y)
          std::memset(&pixels[(static_cast<std::size_t>(y) * w + in.x) * 4], value,
                      static_cast<std::size_t>(in.width) * 4);
        if (n % 7 == 6) dirty.reset();
      }
      BgraFrame frame{pixels.data(), w * 4, w, h, dirty};
      auto got = planes(partial->convert(frame, n));
      auto full = makeLibyuvConverter(c.source, c.output);
      BgraFrame whole{pixels.data(), w * 4, w, h, std::nullopt};
      ASSERT_EQ(got, planes(full->convert(whole, 0))) << "picture " << n;
    }
  }
}

}  // namespace
}  // namespace norvale::capture
