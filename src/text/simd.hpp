#pragma once

#include <vector>

namespace bm::text {

// Which vector code the image kernels use; kAuto picks the widest the processor has. Every
// choice gives the same results (the kernels are exact integer arithmetic).
enum class Simd { kAuto, kScalar, kSse2, kAvx2 };

// The choices this build and processor can run, kScalar first.
std::vector<Simd> available_simd();

// kAuto becomes the widest available; a choice the processor lacks falls back to a narrower one.
Simd resolve(Simd simd);

}  // namespace bm::text
