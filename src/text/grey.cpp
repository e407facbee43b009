#include "text/grey.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace bm::text {

namespace {

// BT.709 weights in 1/32768, summing to 32768 so that white stays 255.
constexpr std::uint32_t kR = 6966;
constexpr std::uint32_t kG = 23436;
constexpr std::uint32_t kB = 2366;
static_assert(kR + kG + kB == 32768);

// For one output sample: the first input index and the normalised weights that follow it.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // support widens when reducing
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    const auto left =
        static_cast<std::size_t>(std::clamp(std::floor(centre - scale), 0.0, double(in)));
    const auto right =
        static_cast<std::size_t>(std::clamp(std::ceil(centre + scale), 0.0, double(in)));
    auto& t = taps[o];
    t.first = left;
    double sum = 0;
    std::vector<double> w;
    for (std::size_t i = left; i < right; ++i) {
      const double x = std::fabs((static_cast<double>(i) + 0.5 - centre) / scale);
      w.push_back(std::max(0.0, 1.0 - x));
      sum += w.back();
    }
    for (double v : w)
      t.weights.push_back(static_cast<float>(sum > 0 ? v / sum : 0));
  }
  return taps;
}

}  // namespace

GreyImage to_grey(const image::RgbaImage& rgba) {
  GreyImage g;
  g.width = rgba.width;
  g.height = rgba.height;
  const std::size_t n = static_cast<std::size_t>(rgba.width) * rgba.height;
  g.pixels.resize(n);
  const std::uint8_t* __restrict src = rgba.pixels.data();
  std::uint8_t* __restrict dst = g.pixels.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t y =
        kR * src[4 * i] + kG * src[4 * i + 1] + kB * src[4 * i + 2] + (1u << 14);
    dst[i] = static_cast<std::uint8_t>(y >> 15);
  }
  return g;
}

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height) {
  GreyImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0)
    return out;
  const std::size_t w = src.width;
  const auto rows = triangle_taps(src.height, height);
  const auto cols = triangle_taps(src.width, width);
  std::vector<float> line(w);
  for (std::uint32_t o = 0; o < height; ++o) {
    // Vertical pass for one output row, then the horizontal pass on it.
    std::fill(line.begin(), line.end(), 0.0f);
    float* __restrict acc = line.data();
    const auto& t = rows[o];
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float wk = t.weights[k];
      const std::uint8_t* __restrict in = src.pixels.data() + (t.first + k) * w;
      for (std::size_t c = 0; c < w; ++c)
        acc[c] += wk * static_cast<float>(in[c]);
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& tc = cols[x];
      float v = 0;
      for (std::size_t k = 0; k < tc.weights.size(); ++k)
        v += tc.weights[k] * acc[tc.first + k];
      out.pixels[static_cast<std::size_t>(o) * width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  }
  return out;
}

}  // namespace bm::text
