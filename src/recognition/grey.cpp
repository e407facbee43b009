/*
 * Turns premultiplied RGBA into one grey byte per pixel, composed over white as luma, then flips
 * the grey when its mean is below mid-grey so text reads dark on light.
 */
#include "recognition/grey.hpp"

#include <algorithm>
#include <cmath>

namespace bm::recognition {

GreyFrame grey_of_rgba(std::span<const std::uint8_t> rgba, int width, int height) {
  GreyFrame g;
  g.width = width;
  g.height = height;
  // The span must hold at least four bytes per pixel; indexing is unchecked.
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  g.pixels.resize(n);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const int white = 255 - p[3];  // premultiplied: over white adds what alpha leaves
    const double r = std::min(255, p[0] + white);
    const double gr = std::min(255, p[1] + white);
    const double b = std::min(255, p[2] + white);
    const auto y = static_cast<std::uint8_t>(std::lround(0.2126 * r + 0.7152 * gr + 0.0722 * b));
    g.pixels[i] = y;
    sum += y;
  }
  // Pixels 100 and 140 sum to 240, under 256, so they invert.
  if (n > 0 && sum < 128 * n) {
    for (auto& v : g.pixels)
      v = static_cast<std::uint8_t>(255 - v);
    g.inverted = true;
  }
  return g;
}

}  // namespace bm::recognition
