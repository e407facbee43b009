#include "text/pixel_offset.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#define BM_X86 1
#endif

namespace bm::text {

namespace {

// Rows shorter than this are not searched; the last shift leaves this many rows.
constexpr std::uint32_t kMinRows = 20;
// A new best score below this ends the search.
constexpr double kGoodEnough = 3.0;
// Pixels per block of the lower bound; a block sum is at most 16 * 255 and fits 16 bits.
constexpr std::size_t kBlock = 16;
// Row stride (bytes) and block-row stride (blocks) are padded to the widest vector.
constexpr std::size_t kPixelAlign = 32;
constexpr std::size_t kBlockAlign = 16;

std::size_t round_up(std::size_t n, std::size_t m) {
  return (n + m - 1) / m * m;
}

// Sum of |a[i] - b[i]| over len bytes / len 16-bit values (len a multiple of the kernel width).
using SadU8 = std::uint64_t (*)(const std::uint8_t*, const std::uint8_t*, std::size_t);
using SadU16 = std::uint64_t (*)(const std::uint16_t*, const std::uint16_t*, std::size_t);

std::uint64_t sad_u8_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < len; ++i)
    s += static_cast<std::uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  return s;
}

std::uint64_t sad_u16_scalar(const std::uint16_t* a, const std::uint16_t* b, std::size_t len) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < len; ++i)
    s += static_cast<std::uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  return s;
}

#ifdef BM_X86

std::uint64_t sad_u8_sse2(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  for (std::size_t i = 0; i < len; i += 32) {
    const __m128i a0 = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i a1 = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i + 16));
    const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(b + i + 16));
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(a0, b0));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(a1, b1));
  }
  const __m128i acc = _mm_add_epi64(acc0, acc1);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
}

// |a - b| of 16-bit values, summed in 32-bit lanes; callers keep len * 4080 below 2^31 per lane
// by passing at most kMaxU16Len values at a time.
constexpr std::size_t kMaxU16Len = std::size_t{1} << 18;

std::uint64_t sad_u16_sse2(const std::uint16_t* a, const std::uint16_t* b, std::size_t len) {
  const __m128i ones = _mm_set1_epi16(1);
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < len; start += kMaxU16Len) {
    const std::size_t end = std::min(len, start + kMaxU16Len);
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (std::size_t i = start; i < end; i += 16) {
      const __m128i a0 = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i b0 = _mm_load_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i a1 = _mm_load_si128(reinterpret_cast<const __m128i*>(a + i + 8));
      const __m128i b1 = _mm_load_si128(reinterpret_cast<const __m128i*>(b + i + 8));
      const __m128i d0 = _mm_or_si128(_mm_subs_epu16(a0, b0), _mm_subs_epu16(b0, a0));
      const __m128i d1 = _mm_or_si128(_mm_subs_epu16(a1, b1), _mm_subs_epu16(b1, a1));
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(d0, ones));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(d1, ones));
    }
    alignas(16) std::uint32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc0);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), acc1);
    for (std::uint32_t v : lanes)
      total += v;
  }
  return total;
}

__attribute__((target("avx2"))) std::uint64_t sad_u8_avx2(const std::uint8_t* a,
                                                          const std::uint8_t* b, std::size_t len) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    const __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(a0, b0));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(a1, b1));
  }
  if (i < len) {
    const __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + i));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(a0, b0));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

__attribute__((target("avx2"))) std::uint64_t sad_u16_avx2(const std::uint16_t* a,
                                                           const std::uint16_t* b,
                                                           std::size_t len) {
  const __m256i ones = _mm256_set1_epi16(1);
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < len; start += kMaxU16Len) {
    const std::size_t end = std::min(len, start + kMaxU16Len);
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = start; i < end; i += 16) {
      const __m256i a0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i d0 = _mm256_or_si256(_mm256_subs_epu16(a0, b0), _mm256_subs_epu16(b0, a0));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d0, ones));
    }
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    for (std::uint32_t v : lanes)
      total += v;
  }
  return total;
}

#endif

struct Kernels {
  SadU8 u8;
  SadU16 u16;
};

Kernels pick(Simd simd) {
  switch (resolve(simd)) {
#ifdef BM_X86
    case Simd::kAvx2:
      return {sad_u8_avx2, sad_u16_avx2};
    case Simd::kSse2:
      return {sad_u8_sse2, sad_u16_sse2};
#endif
    default:
      return {sad_u8_scalar, sad_u16_scalar};
  }
}

// Aligned, zero-initialised storage for the padded planes.
template <class T>
struct Plane {
  std::vector<T> storage;
  T* data = nullptr;

  explicit Plane(std::size_t n) : storage(n + 64 / sizeof(T), T{0}) {
    auto p = reinterpret_cast<std::uintptr_t>(storage.data());
    data = storage.data() + (round_up(p, 64) - p) / sizeof(T);
  }
};

// An image copied with zero-padded rows of `stride` bytes, and its 16-pixel block sums.
struct Prepared {
  Plane<std::uint8_t> pixels;
  Plane<std::uint16_t> blocks;

  Prepared(const GreyImage& g, std::size_t stride, std::size_t block_stride)
      : pixels(stride * g.height), blocks(block_stride * g.height) {
    const std::size_t w = g.width;
    for (std::size_t r = 0; r < g.height; ++r) {
      const std::uint8_t* src = g.pixels.data() + r * w;
      std::uint8_t* dst = pixels.data + r * stride;
      std::memcpy(dst, src, w);
      std::uint16_t* sums = blocks.data + r * block_stride;
      for (std::size_t k = 0; k * kBlock < w; ++k) {
        std::uint32_t s = 0;
        for (std::size_t c = k * kBlock; c < std::min(w, (k + 1) * kBlock); ++c)
          s += dst[c];
        sums[k] = static_cast<std::uint16_t>(s);
      }
    }
  }
};

// Both directions of one shift: rows of `from` moved by d against rows of `to`.
struct Direction {
  const Prepared* from;
  const Prepared* to;
  bool alive = true;
  std::uint64_t sum = 0;
};

}  // namespace

std::uint64_t pixel_offset_reference(const GreyImage& a, const GreyImage& b) {
  if (a.pixels == b.pixels)
    return 0;
  const std::size_t w = a.width;
  const std::size_t h = a.height;
  if (h < kMinRows + 1 || w == 0)
    return 0;
  double best = std::numeric_limits<double>::infinity();
  std::uint64_t best_shift = 0;
  for (std::size_t d = 1; d <= h - kMinRows; ++d) {
    const double n = static_cast<double>((h - d) * w);
    double s1 = 0;
    double s2 = 0;
    for (std::size_t r = 0; r < h - d; ++r) {
      for (std::size_t c = 0; c < w; ++c) {
        s1 += std::fabs(static_cast<double>(a.pixels[(r + d) * w + c]) -
                        static_cast<double>(b.pixels[r * w + c]));
        s2 += std::fabs(static_cast<double>(b.pixels[(r + d) * w + c]) -
                        static_cast<double>(a.pixels[r * w + c]));
      }
    }
    const double score = std::min(s1 / n, s2 / n);
    if (score < best) {
      best = score;
      best_shift = d;
      if (score < kGoodEnough)
        break;
    }
  }
  return best_shift;
}

std::uint64_t pixel_offset_fast(const GreyImage& a, const GreyImage& b, Simd simd) {
  if (a.pixels == b.pixels)
    return 0;
  const std::size_t w = a.width;
  const std::size_t h = a.height;
  if (h < kMinRows + 1 || w == 0)
    return 0;
  const Kernels k = pick(simd);
  const std::size_t stride = round_up(w, kPixelAlign);
  const std::size_t block_stride = round_up((w + kBlock - 1) / kBlock, kBlockAlign);
  const Prepared pa(a, stride, block_stride);
  const Prepared pb(b, stride, block_stride);
  // Rows per step between two abandonment checks.
  constexpr std::size_t kBoundRows = 64;
  constexpr std::size_t kPixelRows = 16;

  double best = std::numeric_limits<double>::infinity();
  std::uint64_t best_shift = 0;
  for (std::size_t d = 1; d <= h - kMinRows; ++d) {
    const std::size_t rows = h - d;
    const double n = static_cast<double>(rows * w);
    // s1: a moved up by d against b; s2: b moved up by d against a. Sums only grow, and the
    // rounded quotient is monotone, so a partial sum whose mean reaches best proves the shift
    // cannot become a new best.
    Direction dirs[2] = {{&pa, &pb}, {&pb, &pa}};
    auto cannot_win = [&](std::uint64_t partial) {
      return static_cast<double>(partial) / n >= best;
    };
    // Successive elimination: sum |block sum a - block sum b| <= sum |a - b|.
    if (best != std::numeric_limits<double>::infinity()) {
      for (auto& dir : dirs) {
        std::uint64_t bound = 0;
        for (std::size_t r = 0; r < rows && dir.alive; r += kBoundRows) {
          const std::size_t n_rows = std::min(kBoundRows, rows - r);
          bound += k.u16(dir.from->blocks.data + (r + d) * block_stride,
                         dir.to->blocks.data + r * block_stride, n_rows * block_stride);
          if (cannot_win(bound))
            dir.alive = false;
        }
      }
      if (!dirs[0].alive && !dirs[1].alive)
        continue;
    }
    for (std::size_t r = 0; r < rows; r += kPixelRows) {
      const std::size_t n_rows = std::min(kPixelRows, rows - r);
      bool any = false;
      for (auto& dir : dirs) {
        if (!dir.alive)
          continue;
        dir.sum += k.u8(dir.from->pixels.data + (r + d) * stride, dir.to->pixels.data + r * stride,
                        n_rows * stride);
        if (cannot_win(dir.sum))
          dir.alive = false;
        else
          any = true;
      }
      if (!any)
        break;
    }
    // A direction still alive holds its complete sum, below best.
    double score = std::numeric_limits<double>::infinity();
    for (const auto& dir : dirs) {
      if (dir.alive)
        score = std::min(score, static_cast<double>(dir.sum) / n);
    }
    if (score < best) {
      best = score;
      best_shift = d;
      if (score < kGoodEnough)
        break;
    }
  }
  return best_shift;
}

}  // namespace bm::text
