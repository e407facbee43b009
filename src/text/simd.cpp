/*
 * Reports which kernel choices can run: SSE2 is fixed at build time by __SSE2__, AVX2 is asked of
 * the processor at run time, and resolve maps kAuto and unavailable choices down toward kScalar.
 */
#include "text/simd.hpp"

namespace bm::text {

namespace {

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool has_sse2() {
#if defined(__SSE2__)
  return true;
#else
  return false;
#endif
}

}  // namespace

std::vector<Simd> available_simd() {
  std::vector<Simd> out{Simd::kScalar};
  if (has_sse2())
    out.push_back(Simd::kSse2);
  if (has_sse2() && has_avx2())
    out.push_back(Simd::kAvx2);
  return out;
}

Simd resolve(Simd simd) {
  // kAvx2 without processor support drops to kSse2, and kSse2 without SSE2 to kScalar.
  if (simd == Simd::kAuto || simd == Simd::kAvx2) {
    if (has_sse2() && has_avx2())
      return Simd::kAvx2;
    simd = Simd::kSse2;
  }
  if (simd == Simd::kSse2 && !has_sse2())
    return Simd::kScalar;
  return simd;
}

}  // namespace bm::text
