#pragma once

// What the rules measure of a piece of ink on its frame: the greys within a box and around a
// piece, and its proportions.

#include <optional>

#include "line_finder/grey_image.hpp"
#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// The grey of what is not ink in the box x0..x1, y0..y1: the count, the median, the extremes.
struct Greys {
  int count = 0, median = 255, lightest = 0, darkest = 255;
};

// With `all`, the ink within the box is counted too.
Greys greys_within(int x0, int y0, int x1, int y1, const InkMap& ink, const GreyImage& image,
                   bool all = false);

// The ground around the box of `p`: the median grey of what is not ink in a ring of
// kShapeRing pixels, or -1 where there is none.
int ground_around(const Piece& p, const InkMap& ink, const GreyImage& image);

// Whether `p` is about as wide as high: its longer side at most kShapeAspectTenths of the other.
bool about_square(const Piece& p);

// The grey of what is not ink in `p`'s box inset by `inset_x`, `inset_y`, where that is at
// least a `share`-th of the inset box (0: any share) and at least `least` pixels.
std::optional<Greys> fill_within(const Piece& p, int inset_x, int inset_y, int share, int least,
                                 const InkMap& ink, const GreyImage& image);

}  // namespace bm::native::system
