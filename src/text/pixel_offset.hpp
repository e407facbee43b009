#pragma once

#include <cstdint>

#include "text/grey.hpp"
#include "text/simd.hpp"

namespace bm::text {

// The shift search on two grey images of equal size, as a literal double-precision scan.
std::uint64_t pixel_offset_reference(const GreyImage& a, const GreyImage& b);

// The same result, summed in integers with row-block lower bounds and early abandonment.
std::uint64_t pixel_offset_fast(const GreyImage& a, const GreyImage& b, Simd simd = Simd::kAuto);

// How many rows two captures share at shift d, in the direction that shares more: rows with ink
// (a spread of at least 24 grey levels) in either image, and those of them that match (a mean
// absolute difference below 2). Background rows match at any shift and are not counted.
// content_up: b shows a's content moved up (the view scrolled down), else moved down.
struct SharedRows {
  std::uint64_t matching = 0;
  std::uint64_t inked = 0;
  bool content_up = true;
};
SharedRows shared_rows(const GreyImage& a, const GreyImage& b, std::uint64_t d);

}  // namespace bm::text
