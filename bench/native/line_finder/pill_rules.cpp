#include "line_finder/pill_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "line_finder/ink_measures.hpp"

namespace bm::native::system {

namespace {

// The ground around a piece (labelled `own`) and whether the piece is lighter than it (light
// text on a dark fill); a ground of -1 where there is none.
struct Polarity {
  int ground = -1;
  bool light = false;
};

Polarity polarity_of(const Piece& p, int own, const InkMap& ink, const GreyImage& image) {
  Polarity out{ground_around(p, ink, image), false};
  if (out.ground < 0)
    return out;
  int lighter = 0, darker = 0;
  for (int y = p.y0; y <= p.y1; ++y) {
    for (int x = p.x0; x <= p.x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (ink.label[i] != own)
        continue;
      lighter += image.pixels[i] >= out.ground + kInkContrast ? 1 : 0;
      darker += image.pixels[i] + kInkContrast <= out.ground ? 1 : 0;
    }
  }
  out.light = lighter > darker;
  return out;
}

}  // namespace

// A filled pill with text lighter than its fill (a tag), or none: wider than a shape, no higher
// than two lines of text, a few columns inside each end all of one fill (bold glyphs that touch
// have ground or ink there) darker than the ground around it, and light ink in its middle.
std::optional<Pill> pill_of(const Piece& p, const Sizes& s, const InkMap& ink,
                            const GreyImage& image) {
  if (p.width() * 10 <= p.height() * limits::kShapeAspectTenths ||
      p.height() * 10 < limits::kPillLowTenths * s.typical ||
      p.height() > limits::kPillHighTypical * s.typical)
    return std::nullopt;
  const int dy = p.height() / 4, dx = p.height() / 2;
  const int my0 = p.y0 + dy, my1 = p.y1 - dy;
  const int end = limits::kPillEndColumns;
  const Greys left = greys_within(p.x0 + 1, my0, p.x0 + end, my1, ink, image, true);
  const Greys right = greys_within(p.x1 - end, my0, p.x1 - 1, my1, ink, image, true);
  const int fill = left.median;
  const int ground = ground_around(p, ink, image);
  if (std::max(left.lightest, right.lightest) > fill + kInkContrast / 2 ||
      std::min(left.darkest, right.darkest) + kInkContrast / 2 < fill || ground < 0 ||
      fill + kInkContrast > ground)
    return std::nullopt;
  const Greys middle = greys_within(p.x0 + dx, my0, p.x1 - dx, my1, ink, image, true);
  if (middle.lightest < fill + kInkContrast)
    return std::nullopt;
  return Pill{p.x0, p.y0, p.x1, p.y1, fill, middle.lightest, ground};
}

bool under_floating_shape(const std::vector<Piece>& pieces, const std::vector<int>& row,
                          const std::vector<Pill>& pills, const InkMap& ink,
                          const GreyImage& image) {
  const auto centre_within = [](int x0, int y0, int x1, int y1, const Piece& q) {
    const int cx = (q.x0 + q.x1) / 2, cy = (q.y0 + q.y1) / 2;
    return cx > x0 && cx < x1 && cy > y0 && cy < y1;
  };
  const auto centre_in = [&](const Piece& o, const Piece& q) {
    return centre_within(o.x0, o.y0, o.x1, o.y1, q);
  };
  const auto in_pill = [&](const Piece& q) {
    return std::any_of(pills.begin(), pills.end(), [&](const Pill& pill) {
      return centre_within(pill.x0, pill.y0, pill.x1, pill.y1, q);
    });
  };
  std::vector<int> light, dark;
  std::vector<int> ground(pieces.size(), -1);
  for (int i : row) {
    const Polarity polarity = polarity_of(pieces[i], i + 1, ink, image);
    if (polarity.ground < 0)
      continue;
    ground[i] = polarity.ground;
    (polarity.light ? light : dark).push_back(i);
  }
  if (light.empty() || dark.empty())
    return false;
  for (int i : light) {
    const Piece& q = pieces[i];
    if (in_pill(q))
      continue;
    // The outline nearest around it: the smallest frame or blob that holds its centre.
    const Piece* around = nullptr;
    for (const Piece& o : pieces) {
      const bool outline = o.dropped == DropRule::kFrame || o.dropped == DropRule::kBlob;
      if (outline && centre_in(o, q) &&
          (around == nullptr || static_cast<std::int64_t>(o.width()) * o.height() <
                                    static_cast<std::int64_t>(around->width()) * around->height()))
        around = &o;
    }
    // Dark text on another ground within the same outline: the light text's fill lies on it.
    const auto under = [&](int d) {
      return centre_in(*around, pieces[d]) && std::abs(ground[d] - ground[i]) >= kInkContrast;
    };
    if (around != nullptr && std::any_of(dark.begin(), dark.end(), under))
      return true;
  }
  return false;
}

}  // namespace bm::native::system
