#pragma once

#include <cstdint>
#include <vector>

#include "text/grey.hpp"

namespace bm::text {

// The vector kernels of the fast search; kAuto picks the widest the processor has.
enum class SadKernel { kAuto, kScalar, kSse2, kAvx2 };

// The kernels this build and processor can run (kScalar always).
std::vector<SadKernel> available_sad_kernels();

// The shift search on two grey images of equal size, as a literal double-precision scan.
std::uint64_t pixel_offset_reference(const GreyImage& a, const GreyImage& b);

// The same result, summed in integers with row-block lower bounds and early abandonment.
std::uint64_t pixel_offset_fast(const GreyImage& a, const GreyImage& b,
                                SadKernel kernel = SadKernel::kAuto);

}  // namespace bm::text
