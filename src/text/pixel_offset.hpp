#pragma once

#include <cstdint>

#include "text/grey.hpp"
#include "text/simd.hpp"

namespace bm::text {

// The shift search on two grey images of equal size, as a literal double-precision scan.
std::uint64_t pixel_offset_reference(const GreyImage& a, const GreyImage& b);

// The same result, summed in integers with row-block lower bounds and early abandonment.
std::uint64_t pixel_offset_fast(const GreyImage& a, const GreyImage& b, Simd simd = Simd::kAuto);

}  // namespace bm::text
