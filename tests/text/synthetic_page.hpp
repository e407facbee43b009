#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "image/png.hpp"
#include "text/grey.hpp"

namespace bm::text::testing_support {

// A grey page of text-like lines: glyphs from a small random alphabet on a light ground, lines
// of varying pitch and length, some blank gaps; deterministic for a seed.
inline GreyImage text_page(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr int kGlyphs = 48;
  constexpr int kGw = 7;
  constexpr int kGh = 11;
  std::vector<std::vector<std::uint8_t>> glyphs(kGlyphs, std::vector<std::uint8_t>(kGw * kGh));
  for (auto& g : glyphs) {
    for (auto& p : g)
      p = uniform(0, 2) == 0 ? 1 : 0;
  }
  GreyImage img{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 246)};
  int y = uniform(0, 6);
  while (y < static_cast<int>(height)) {
    const int pitch = uniform(16, 30);
    const int scale = pitch >= 24 ? 2 : 1;
    const int ink = uniform(10, 90);
    if (uniform(0, 5) != 0) {
      int x = uniform(2, 30);
      const int end = uniform(static_cast<int>(width) / 3, static_cast<int>(width));
      while (x + kGw * scale < end) {
        if (uniform(0, 6) == 0) {
          x += kGw * scale;  // a word gap
          continue;
        }
        const auto& g = glyphs[uniform(0, kGlyphs - 1)];
        for (int gy = 0; gy < kGh * scale; ++gy) {
          const int py = y + 2 + gy;
          if (py < 0 || py >= static_cast<int>(height))
            continue;
          for (int gx = 0; gx < kGw * scale; ++gx) {
            if (g[(gy / scale) * kGw + gx / scale])
              img.pixels[std::size_t(py) * width + std::size_t(x + gx)] =
                  static_cast<std::uint8_t>(ink);
          }
        }
        x += kGw * scale + 1;
      }
    }
    y += pitch;
  }
  return img;
}

// Rows [first, first + rows) of an image.
inline GreyImage crop_rows(const GreyImage& img, std::uint32_t first, std::uint32_t rows) {
  GreyImage out{img.width, rows, {}};
  out.pixels.assign(img.pixels.begin() + std::ptrdiff_t(std::size_t{first} * img.width),
                    img.pixels.begin() + std::ptrdiff_t(std::size_t{first + rows} * img.width));
  return out;
}

// The grey values as an opaque RGBA image whose BT.709 luma is the same value.
inline image::RgbaImage to_rgba(const GreyImage& g) {
  image::RgbaImage out{g.width, g.height, std::vector<std::uint8_t>(g.pixels.size() * 4)};
  for (std::size_t i = 0; i < g.pixels.size(); ++i) {
    out.pixels[4 * i] = out.pixels[4 * i + 1] = out.pixels[4 * i + 2] = g.pixels[i];
    out.pixels[4 * i + 3] = 255;
  }
  return out;
}

inline std::vector<std::uint8_t> to_png(const GreyImage& g, int level = 1, bool filter = false) {
  return image::encode_png(to_rgba(g), level, filter).value();
}

}  // namespace bm::text::testing_support
