#include "text/pixel_offset.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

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

// Sums of 16-pixel blocks of one padded row (stride a multiple of 32).
void block_sums(const std::uint8_t* row, std::size_t stride, std::uint16_t* out) {
#ifdef BM_X86
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t k = 0; k * kBlock < stride; ++k) {
    const __m128i s =
        _mm_sad_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(row + k * kBlock)), zero);
    out[k] = static_cast<std::uint16_t>(_mm_cvtsi128_si32(s) +
                                        _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
  }
#else
  for (std::size_t k = 0; k * kBlock < stride; ++k) {
    std::uint32_t s = 0;
    for (std::size_t c = 0; c < kBlock; ++c)
      s += row[k * kBlock + c];
    out[k] = static_cast<std::uint16_t>(s);
  }
#endif
}

// 64-byte aligned storage, not initialised.
template <class T>
struct Plane {
  std::unique_ptr<T[]> storage;
  T* data = nullptr;

  explicit Plane(std::size_t n) : storage(new T[n + 64 / sizeof(T)]) {
    auto p = reinterpret_cast<std::uintptr_t>(storage.get());
    data = storage.get() + (round_up(p, 64) - p) / sizeof(T);
  }
};

// An image with zero-padded rows of `stride` bytes, its 16-pixel block sums (rows of
// block_stride, zero-padded) and its row sums: the three levels of the search.
struct Prepared {
  Plane<std::uint8_t> pixels;
  Plane<std::uint16_t> blocks;
  std::vector<std::uint32_t> rows;

  Prepared(const GreyImage& g, std::size_t stride, std::size_t block_stride)
      : pixels(stride * g.height), blocks(block_stride * g.height), rows(g.height) {
    const std::size_t w = g.width;
    for (std::size_t r = 0; r < g.height; ++r) {
      std::uint8_t* dst = pixels.data + r * stride;
      std::memcpy(dst, g.pixels.data() + r * w, w);
      std::memset(dst + w, 0, stride - w);
      std::uint16_t* sums = blocks.data + r * block_stride;
      block_sums(dst, stride, sums);
      const std::size_t used = stride / kBlock;
      std::memset(sums + used, 0, (block_stride - used) * sizeof(std::uint16_t));
      std::uint32_t total = 0;
      for (std::size_t k = 0; k < used; ++k)
        total += sums[k];
      rows[r] = total;
    }
  }
};

// The exact sums of one shift, level by level, each level abandoned as soon as its partial sum
// proves the shift cannot be taken. Every level is a lower bound of the next (|sum a - sum b| <=
// sum |a - b| over any block), and sums only grow, so the test is exact.
class ShiftSearch {
 public:
  ShiftSearch(const GreyImage& a, const GreyImage& b, Simd simd)
      : k_(pick(simd)),
        w_(a.width),
        h_(a.height),
        stride_(round_up(w_, kPixelAlign)),
        block_stride_(round_up(stride_ / kBlock, kBlockAlign)),
        a_(a, stride_, block_stride_),
        b_(b, stride_, block_stride_) {}

  std::size_t height() const { return h_; }
  double count(std::size_t d) const { return static_cast<double>((h_ - d) * w_); }

  // Row-sum bound of direction dir (0: a moved up by d against b; 1: the reverse).
  std::uint64_t row_bound(int dir, std::size_t d) const {
    const auto& from = dir == 0 ? a_.rows : b_.rows;
    const auto& to = dir == 0 ? b_.rows : a_.rows;
    std::uint64_t s = 0;
    for (std::size_t r = 0; r + d < h_; ++r)
      s += from[r + d] > to[r] ? from[r + d] - to[r] : to[r] - from[r + d];
    return s;
  }

  // The exact sum of direction dir at shift d, or nothing once loses(partial) holds.
  template <class Loses>
  std::optional<std::uint64_t> exact(int dir, std::size_t d, std::uint64_t row_bound,
                                     const Loses& loses) const {
    if (loses(row_bound))
      return std::nullopt;
    const Prepared& from = dir == 0 ? a_ : b_;
    const Prepared& to = dir == 0 ? b_ : a_;
    const std::size_t rows = h_ - d;
    constexpr std::size_t kBoundRows = 64;
    std::uint64_t bound = 0;
    for (std::size_t r = 0; r < rows; r += kBoundRows) {
      const std::size_t n = std::min(kBoundRows, rows - r);
      bound += k_.u16(from.blocks.data + (r + d) * block_stride_,
                      to.blocks.data + r * block_stride_, n * block_stride_);
      if (loses(bound))
        return std::nullopt;
    }
    constexpr std::size_t kPixelRows = 16;
    std::uint64_t sum = 0;
    for (std::size_t r = 0; r < rows; r += kPixelRows) {
      const std::size_t n = std::min(kPixelRows, rows - r);
      sum += k_.u8(from.pixels.data + (r + d) * stride_, to.pixels.data + r * stride_, n * stride_);
      if (loses(sum))
        return std::nullopt;
    }
    return sum;
  }

  // The smaller sum of the two directions at shift d when it passes accept(mean), else nothing.
  // accept must be monotone: once a mean fails, every larger one fails too.
  template <class Accept>
  std::optional<std::uint64_t> shift(std::size_t d, const Accept& accept) const {
    const double n = count(d);
    std::optional<std::uint64_t> best;
    for (int dir = 0; dir < 2; ++dir) {
      auto loses = [&](std::uint64_t partial) {
        return (best && partial >= *best) || !accept(static_cast<double>(partial) / n);
      };
      if (auto s = exact(dir, d, row_bound(dir, d), loses))
        best = s;
    }
    return best;
  }

 private:
  Kernels k_;
  std::size_t w_;
  std::size_t h_;
  std::size_t stride_;
  std::size_t block_stride_;
  Prepared a_;
  Prepared b_;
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
  const std::size_t h = a.height;
  if (h < kMinRows + 1 || a.width == 0)
    return 0;
  const ShiftSearch search(a, b, simd);
  const std::size_t last = h - kMinRows;

  // The scan stops at the first shift scoring below 3.0: every earlier shift scored at least
  // 3.0, so that one is always a new best. Find it directly, with the fixed limit 3.0.
  for (std::size_t d = 1; d <= last; ++d) {
    if (search.shift(d, [](double mean) { return mean < kGoodEnough; }))
      return d;
  }

  // Otherwise the scan ends on the smallest shift with the lowest score. Visit the shifts by
  // ascending row-sum bound so that the best is found early and bounds the rest.
  struct Candidate {
    double bound;
    std::size_t d;
  };
  std::vector<Candidate> order;
  order.reserve(last);
  for (std::size_t d = 1; d <= last; ++d) {
    const auto bound = std::min(search.row_bound(0, d), search.row_bound(1, d));
    order.push_back({static_cast<double>(bound) / search.count(d), d});
  }
  std::sort(order.begin(), order.end(), [](const Candidate& x, const Candidate& y) {
    return x.bound < y.bound || (x.bound == y.bound && x.d < y.d);
  });
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_shift = 0;
  for (const auto& c : order) {
    if (c.bound > best)
      break;  // every later bound is at least as large
    // A shift wins with a lower score, or with the same score when it is smaller.
    auto wins = [&](double mean) { return mean < best || (mean == best && c.d < best_shift); };
    if (!wins(c.bound))
      continue;
    if (auto sum = search.shift(c.d, wins)) {
      best = static_cast<double>(*sum) / search.count(c.d);
      best_shift = c.d;
    }
  }
  return best_shift;
}

}  // namespace bm::text

namespace bm::text {

SharedRows shared_rows(const GreyImage& a, const GreyImage& b, std::uint64_t d) {
  constexpr int kInk = 24;
  constexpr std::uint64_t kMatch = 2;  // mean absolute difference per pixel, exclusive
  SharedRows best;
  const std::size_t w = a.width;
  if (w == 0 || a.height != b.height || a.width != b.width || d >= a.height)
    return best;
  auto inked = [&](const std::uint8_t* row) {
    auto [lo, hi] = std::minmax_element(row, row + w);
    return *hi - *lo >= kInk;
  };
  for (int dir = 0; dir < 2; ++dir) {
    const GreyImage& from = dir == 0 ? a : b;
    const GreyImage& to = dir == 0 ? b : a;
    SharedRows s;
    s.content_up = dir == 0;
    for (std::size_t r = 0; r + d < a.height; ++r) {
      const std::uint8_t* x = from.pixels.data() + (r + d) * w;
      const std::uint8_t* y = to.pixels.data() + r * w;
      if (!inked(x) && !inked(y))
        continue;
      ++s.inked;
      if (sad_u8_scalar(x, y, w) < kMatch * w)
        ++s.matching;
    }
    if (s.matching > best.matching || (s.matching == best.matching && dir == 0))
      best = s;
  }
  return best;
}

}  // namespace bm::text
