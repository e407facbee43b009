#include "line_finder/shape_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "line_finder/ink_measures.hpp"

namespace bm::native::system {

namespace {

// Whether the middle halves of the four sides of `p`'s box, one pixel in, are of the `fill`
// grey, kSideFillQuarters of them or more.
bool sides_filled(const Piece& p, int fill, const GreyImage& image) {
  int count = 0, of = 0;
  const auto at = [&](int x, int y) {
    ++of;
    if (std::abs(image.pixels[static_cast<std::size_t>(y) * image.width + x] - fill) < kInkContrast)
      ++count;
  };
  for (int x = p.x0 + p.width() / 4; x <= p.x1 - p.width() / 4; ++x) {
    at(x, p.y0 + 1);
    at(x, p.y1 - 1);
  }
  for (int y = p.y0 + p.height() / 4; y <= p.y1 - p.height() / 4; ++y) {
    at(p.x0 + 1, y);
    at(p.x1 - 1, y);
  }
  return of > 0 && count * 4 >= of * limits::kSideFillQuarters;
}

// Whether the ground in the middle of the box of `p` is closed in by its ink (labelled `own`):
// what is not that ink, reached from the middle, never reaches the box's edge (as between the
// "1" and the "7" of a joined "17" it does).
bool closes_middle(const Piece& p, int own, const InkMap& ink, int width) {
  const int w = p.width(), h = p.height();
  std::vector<bool> seen(static_cast<std::size_t>(w) * h, false);
  std::vector<std::pair<int, int>> todo = {{w / 2, h / 2}};
  seen[static_cast<std::size_t>(h / 2) * w + w / 2] = true;
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
      return false;
    for (const auto& [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
      const std::size_t at = static_cast<std::size_t>(ny) * w + nx;
      const int label = ink.label[static_cast<std::size_t>(p.y0 + ny) * width + p.x0 + nx];
      if (seen[at] || label == own)
        continue;
      seen[at] = true;
      todo.push_back({nx, ny});
    }
  }
  return true;
}

}  // namespace

bool is_filled_shape(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() < s.typical ||
      p.height() > limits::kShapeMaxTypical * s.typical)
    return false;
  std::optional<Greys> fill =
      fill_within(p, p.width() / 4, p.height() / 4, limits::kShapeFillShare, 1, ink, image);
  if (!fill) {
    // A badge whose count takes its middle: what is not ink within its edge is one fill.
    const int in_x = p.width() / limits::kBadgeInsetParts,
              in_y = p.height() / limits::kBadgeInsetParts;
    fill = fill_within(p, in_x, in_y, 0, s.thin, ink, image);
    if (fill && fill->lightest - fill->darkest >= kInkContrast)
      fill.reset();
  }
  const int ground = ground_around(p, ink, image);
  return fill && ground >= 0 && std::abs(fill->median - ground) >= kInkContrast;
}

std::optional<int> glyph_logo_fill(const Piece& p, const Sizes& s, const InkMap& ink,
                                   const GreyImage& image) {
  if (!about_square(p) || p.height() < s.typical ||
      p.height() > s.typical * limits::kLogoHighTypical)
    return std::nullopt;
  const std::optional<Greys> fill =
      fill_within(p, limits::kShapeEdgeInset, limits::kShapeEdgeInset, 0, s.thin, ink, image);
  const int ground = ground_around(p, ink, image);
  if (!fill || ground < 0 || std::abs(fill->median - ground) < kInkContrast ||
      !sides_filled(p, fill->median, image))
    return std::nullopt;
  return fill->median;
}

bool is_dot(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kDotLowTenths * s.typical ||
      p.height() * 10 >= limits::kShapeHigherTenths * s.typical)
    return false;
  const int dx = std::max(1, p.width() / 5), dy = std::max(1, p.height() / 5);
  const Greys core = greys_within(p.x0 + dx, p.y0 + dy, p.x1 - dx, p.y1 - dy, ink, image, true);
  const int ground = ground_around(p, ink, image);
  return ground >= 0 && core.lightest - core.darkest < kInkContrast &&
         (core.lightest + kInkContrast <= ground || core.darkest >= ground + kInkContrast);
}

bool is_solid_icon(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kSolidLowTenths * s.typical ||
      p.height() > limits::kLogoHighTypical * s.typical)
    return false;
  const std::optional<Greys> fill =
      fill_within(p, p.width() / 3, p.height() / 3, limits::kSolidFillShare, 1, ink, image);
  const int ground = ground_around(p, ink, image);
  return fill && ground >= 0 && fill->lightest - fill->darkest < kInkContrast &&
         std::abs(fill->median - ground) >= kInkContrast;
}

bool is_empty_outline(const Piece& p, int label, const Sizes& s, const InkMap& ink,
                      const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kOutlineLowTenths * s.typical ||
      p.height() > limits::kOutlineHighTypical * s.typical)
    return false;
  const int dx = p.width() * 2 / 5, dy = p.height() * 2 / 5;
  const int mx0 = p.x0 + dx, mx1 = p.x1 - dx, my0 = p.y0 + dy, my1 = p.y1 - dy;
  const Greys middle = greys_within(mx0, my0, mx1, my1, ink, image);
  if (middle.count == 0 || middle.count < (mx1 - mx0 + 1) * (my1 - my0 + 1))
    return false;
  const int ground = ground_around(p, ink, image);
  // One far higher than text may be open (a switch's knob, drawn by its shadow alone).
  const bool open = p.height() * 10 >= limits::kOpenOutlineTenths * s.typical;
  return ground >= 0 && std::abs(middle.median - ground) < kInkContrast &&
         (open || closes_middle(p, label, ink, image.width));
}

}  // namespace bm::native::system
