/*
 * Sets a frame's typical and thin sizes from its pieces and tests pieces against them. The typical
 * height is the median of the pieces at least kCountedHeight high.
 */
#include "line_finder/ink_limits.hpp"

#include <algorithm>

namespace bm::native::system {

int median_of(std::vector<int> v) {
  if (v.empty())
    return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

Sizes sizes_of(const std::vector<Piece>& pieces) {
  std::vector<int> heights;
  for (const Piece& p : pieces) {
    if (p.height() >= limits::kCountedHeight)
      heights.push_back(p.height());
  }
  Sizes s;
  // With heights 6, 10 and 12 the median is 10, so thin is max(5, 10 / 3 = 3) = 5; with no counted
  // piece, typical falls to kMinTypical.
  s.typical = std::max(limits::kMinTypical, median_of(heights));
  s.thin = std::max(limits::kMinThin, s.typical / 3);
  return s;
}

bool is_speck(const Piece& p, const Sizes& s) {
  return p.height() <= s.thin && p.width() <= s.thin;
}

}  // namespace bm::native::system
