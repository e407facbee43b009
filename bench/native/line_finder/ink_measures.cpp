/*
 * Measures the greys that the ink rules read from a frame. It builds histograms of the pixels
 * labelled 0 (not ink) within a box, or within a ring around a piece, and takes their median by
 * cumulative count. It also tests a piece's aspect. Every box is clipped to the image first, and
 * fill_within applies greys_within to an inset box.
 */
#include "line_finder/ink_measures.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace bm::native::system {

namespace {

// The median of `count` values counted in `hist`.
int median_of(const std::array<int, 256>& hist, int count) {
  // The value returned is the first grey at which the running count reaches half: with 3 pixels at
  // 10 and 2 at 200 (count 5), 3 × 2 ≥ 5 already at 10. For an even count it gives the lower
  // middle.
  for (int v = 0, seen = 0; v < 256; ++v) {
    seen += hist[v];
    if (seen * 2 >= count)
      return v;
  }
  return 255;
}

}  // namespace

Greys greys_within(int x0, int y0, int x1, int y1, const InkMap& ink, const GreyImage& image,
                   bool all) {
  std::array<int, 256> hist{};
  Greys g;
  for (int y = std::max(0, y0); y <= std::min(image.height - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(image.width - 1, x1); ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (ink.label[i] != 0 && !all)
        continue;
      const int v = image.pixels[i];
      ++hist[v];
      ++g.count;
      g.lightest = std::max(g.lightest, v);
      g.darkest = std::min(g.darkest, v);
    }
  }
  // When nothing was counted the median comes out 0, while lightest and darkest keep their
  // defaults.
  g.median = median_of(hist, g.count);
  return g;
}

int ground_around(const Piece& p, const InkMap& ink, const GreyImage& image) {
  std::array<int, 256> around{};
  int count = 0;
  const int r = limits::kShapeRing;
  for (int y = std::max(0, p.y0 - r); y <= std::min(image.height - 1, p.y1 + r); ++y) {
    for (int x = std::max(0, p.x0 - r); x <= std::min(image.width - 1, p.x1 + r); ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      // Only pixels outside p's own box and labelled 0 are counted, so ink nearby never shifts the
      // ground.
      if ((x < p.x0 || x > p.x1 || y < p.y0 || y > p.y1) && ink.label[i] == 0) {
        ++around[image.pixels[i]];
        ++count;
      }
    }
  }
  return count > 0 ? median_of(around, count) : -1;
}

bool about_square(const Piece& p) {
  const int lo = std::min(p.width(), p.height()), hi = std::max(p.width(), p.height());
  // A 10 × 16 piece passes (160 ≤ 160); a 10 × 17 piece does not.
  return hi * 10 <= lo * limits::kShapeAspectTenths;
}

std::optional<Greys> fill_within(const Piece& p, int inset_x, int inset_y, int share, int least,
                                 const InkMap& ink, const GreyImage& image) {
  const int x0 = p.x0 + inset_x, x1 = p.x1 - inset_x;
  const int y0 = p.y0 + inset_y, y1 = p.y1 - inset_y;
  if (x1 < x0 || y1 < y0)
    return std::nullopt;
  const Greys g = greys_within(x0, y0, x1, y1, ink, image);
  // With share 4, an inset box of 10 × 10 needs at least 25 non-ink pixels; least is raised to 1
  // at minimum.
  if (g.count < std::max(1, least) ||
      (share > 0 && g.count * share < (x1 - x0 + 1) * (y1 - y0 + 1)))
    return std::nullopt;
  return g;
}

}  // namespace bm::native::system
