#include "text/grey.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#define BM_SSE2 1
#endif

namespace bm::text {

namespace {

// BT.709 weights in 1/32768, summing to 32768 so that white stays 255.
constexpr std::int32_t kR = 6966;
constexpr std::int32_t kG = 23436;
constexpr std::int32_t kB = 2366;
static_assert(kR + kG + kB == 32768);

constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;

inline std::uint8_t grey_of(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kR * p[0] + kG * p[1] + kB * p[2] + (1 << 14)) >> 15);
}

void grey_row_scalar(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    grey[i] = grey_of(rgba + 4 * i);
}

// Sum of grey[k] * w[k] over n taps (n a multiple of 16).
std::int32_t dot_scalar(const std::uint8_t* grey, const std::int16_t* w, std::size_t n) {
  std::int32_t s = 0;
  for (std::size_t k = 0; k < n; ++k)
    s += grey[k] * w[k];
  return s;
}

#ifdef BM_SSE2

// Per pixel, R and B form one pair of 16-bit lanes and G and A another: two multiply-adds.
void grey_row_sse2(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  const __m128i wrb = _mm_set1_epi32((kB << 16) | kR);
  const __m128i wg = _mm_set1_epi32(kG);
  const __m128i half = _mm_set1_epi32(1 << 14);
  auto four = [&](const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i rb = _mm_and_si128(v, mask);
    const __m128i ga = _mm_and_si128(_mm_srli_epi16(v, 8), mask);
    const __m128i y = _mm_add_epi32(_mm_madd_epi16(rb, wrb), _mm_madd_epi16(ga, wg));
    return _mm_srli_epi32(_mm_add_epi32(y, half), 15);
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* p = rgba + 4 * i;
    const __m128i lo = _mm_packs_epi32(four(p), four(p + 16));
    const __m128i hi = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), _mm_packus_epi16(lo, hi));
  }
  grey_row_scalar(rgba + 4 * i, grey + i, n - i);
}

std::int32_t dot_sse2(const std::uint8_t* grey, const std::int16_t* w, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  for (std::size_t k = 0; k < n; k += 16) {
    const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + k));
    const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
    const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k + 8));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(g, zero), w0));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(g, zero), w1));
  }
  __m128i acc = _mm_add_epi32(acc0, acc1);
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(acc);
}

// Luma of eight RGBA pixels as 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i grey8_avx2(const std::uint8_t* p) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i rb = _mm256_and_si256(v, mask);
  const __m256i ga = _mm256_and_si256(_mm256_srli_epi16(v, 8), mask);
  const __m256i y = _mm256_add_epi32(_mm256_madd_epi16(rb, _mm256_set1_epi32((kB << 16) | kR)),
                                     _mm256_madd_epi16(ga, _mm256_set1_epi32(kG)));
  return _mm256_srli_epi32(_mm256_add_epi32(y, _mm256_set1_epi32(1 << 14)), 15);
}

__attribute__((target("avx2"))) void grey_row_avx2(const std::uint8_t* rgba, std::uint8_t* grey,
                                                   std::size_t n) {
  // The in-lane packs leave groups of four pixels in the order 0 2 4 6 1 3 5 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const std::uint8_t* p = rgba + 4 * i;
    const __m256i lo = _mm256_packs_epi32(grey8_avx2(p), grey8_avx2(p + 32));
    const __m256i hi = _mm256_packs_epi32(grey8_avx2(p + 64), grey8_avx2(p + 96));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + i), bytes);
  }
  grey_row_sse2(rgba + 4 * i, grey + i, n - i);
}

__attribute__((target("avx2"))) std::int32_t dot_avx2(const std::uint8_t* grey,
                                                      const std::int16_t* w, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  for (std::size_t k = 0; k < n; k += 16) {
    const __m256i g =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + k)));
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(g, wv));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

#endif

using GreyRowFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using DotFn = std::int32_t (*)(const std::uint8_t*, const std::int16_t*, std::size_t);

GreyRowFn grey_row_for(Simd simd) {
  switch (resolve(simd)) {
#ifdef BM_SSE2
    case Simd::kAvx2:
      return grey_row_avx2;
    case Simd::kSse2:
      return grey_row_sse2;
#endif
    default:
      return grey_row_scalar;
  }
}

DotFn dot_for(Simd simd) {
  switch (resolve(simd)) {
#ifdef BM_SSE2
    case Simd::kAvx2:
      return dot_avx2;
    case Simd::kSse2:
      return dot_sse2;
#endif
    default:
      return dot_scalar;
  }
}

}  // namespace

void grey_row(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n, Simd simd) {
  static const GreyRowFn kAuto = grey_row_for(Simd::kAuto);
  (simd == Simd::kAuto ? kAuto : grey_row_for(simd))(rgba, grey, n);
}

GreyImage to_grey(const image::RgbaImage& rgba) {
  GreyImage g;
  g.width = rgba.width;
  g.height = rgba.height;
  g.pixels.resize(static_cast<std::size_t>(rgba.width) * rgba.height);
  grey_row(rgba.pixels.data(), g.pixels.data(), g.pixels.size());
  return g;
}

std::vector<TriangleResizer::Taps> TriangleResizer::taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // support widens when reducing
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    const auto left =
        static_cast<std::uint32_t>(std::clamp(std::floor(centre - scale), 0.0, double(in)));
    const auto right =
        static_cast<std::uint32_t>(std::clamp(std::ceil(centre + scale), 0.0, double(in)));
    std::vector<double> w;
    double sum = 0;
    for (std::uint32_t i = left; i < right; ++i) {
      w.push_back(std::max(0.0, 1.0 - std::fabs((i + 0.5 - centre) / scale)));
      sum += w.back();
    }
    // Drop the zero weights at both ends.
    std::size_t lo = 0;
    std::size_t hi = w.size();
    while (lo < hi && w[lo] == 0)
      ++lo;
    while (hi > lo && w[hi - 1] == 0)
      --hi;
    auto& t = taps[o];
    t.first = left + static_cast<std::uint32_t>(lo);
    t.weights.assign((hi - lo + 15) / 16 * 16, 0);
    // Rounded to fixed point along the running sum, so that the weights stay non-negative and
    // add up to exactly one.
    double running = 0;
    std::int32_t done = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      running += w[k];
      const auto upto = static_cast<std::int32_t>(std::lround(running / sum * kWeightOne));
      t.weights[k - lo] = static_cast<std::int16_t>(upto - done);
      done = upto;
    }
    t.weights[hi - lo - 1] =
        static_cast<std::int16_t>(t.weights[hi - lo - 1] + (kWeightOne - done));
  }
  return taps;
}

TriangleResizer::TriangleResizer(std::uint32_t in_width, std::uint32_t in_height,
                                 std::uint32_t out_width, std::uint32_t out_height, Simd simd)
    : dot_(dot_for(simd)),
      in_width_(in_width),
      out_width_(out_width),
      out_height_(out_height),
      acc_(static_cast<std::size_t>(out_width) * out_height, 0) {
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0)
    return;
  cols_ = taps(in_width, out_width);
  // Turned around: for each input row, the output rows it feeds and with what weight.
  const auto rows = taps(in_height, out_height);
  std::vector<std::vector<RowWeight>> per_row(in_height);
  for (std::uint32_t o = 0; o < out_height; ++o) {
    for (std::size_t k = 0; k < rows[o].weights.size(); ++k) {
      if (rows[o].weights[k] != 0)
        per_row[rows[o].first + k].push_back(RowWeight{o, rows[o].weights[k]});
    }
  }
  row_start_.push_back(0);
  for (const auto& list : per_row) {
    row_weight_.insert(row_weight_.end(), list.begin(), list.end());
    row_start_.push_back(row_weight_.size());
  }
  std::size_t reach = in_width;
  for (const auto& t : cols_)
    reach = std::max(reach, t.first + t.weights.size());
  padded_.assign(reach, 0);
  horizontal_.assign(out_width, 0);
}

void TriangleResizer::add_row(std::uint32_t y, const std::uint8_t* grey) {
  if (y + 1 >= row_start_.size() || row_start_[y] == row_start_[y + 1])
    return;
  if (grey != padded_.data())
    std::memcpy(padded_.data(), grey, in_width_);
  for (std::uint32_t x = 0; x < out_width_; ++x) {
    const auto& c = cols_[x];
    horizontal_[x] = dot_(padded_.data() + c.first, c.weights.data(), c.weights.size());
  }
  for (std::size_t k = row_start_[y]; k < row_start_[y + 1]; ++k) {
    const std::int64_t w = row_weight_[k].weight;
    std::int64_t* acc = acc_.data() + std::size_t{row_weight_[k].out_row} * out_width_;
    for (std::uint32_t x = 0; x < out_width_; ++x)
      acc[x] += w * horizontal_[x];
  }
}

GreyImage TriangleResizer::result() const {
  GreyImage out;
  out.width = out_width_;
  out.height = out_height_;
  out.pixels.resize(acc_.size());
  constexpr std::int64_t kHalf = std::int64_t{1} << (2 * kWeightBits - 1);
  for (std::size_t i = 0; i < acc_.size(); ++i) {
    const std::int64_t v = (acc_[i] + kHalf) >> (2 * kWeightBits);
    out.pixels[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
  }
  return out;
}

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height) {
  TriangleResizer r(src.width, src.height, width, height);
  for (std::uint32_t y = 0; y < src.height; ++y)
    r.add_row(y, src.pixels.data() + static_cast<std::size_t>(y) * src.width);
  return r.result();
}

}  // namespace bm::text
