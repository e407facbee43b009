/*
 * Turns RGBA pixels into 8-bit luma and resizes grey images with a triangle filter, with scalar,
 * SSE2 and AVX2 versions of the two hot loops picked by a Simd value. TriangleResizer builds
 * fixed-point column and row taps once. It turns the row taps around so that each input row lists
 * the output rows it feeds, and stores those lists merged per pair of rows. add_row buffers two
 * rows and hands each pair to the chosen vertical kernel, which adds it into a small ring of
 * column accumulators. finish reduces a completed accumulator row across columns into the output
 * and clears it. Rows must arrive in ascending order.
 */
#include "text/grey.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
// Set only when the compiler targets SSE2. Without it, every dispatch below falls back to the
// scalar loops, and the AVX2 code is left out as well.
#define BM_SSE2 1
#endif

namespace bm::text {

namespace {

// BT.709 weights in 1/32768, summing to 32768 so that white stays 255.
constexpr std::int32_t kR = 6966;
constexpr std::int32_t kG = 23436;
constexpr std::int32_t kB = 2366;
static_assert(kR + kG + kB == 32768);

// Resize weights are in 1/16384 rather than the 1/32768 of the luma weights, because a weight must
// fit a signed 16-bit madd lane. A single tap can carry the whole 16384, which 32768 would not
// fit.
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;

// Adding half of 32768 before the shift rounds to nearest. White gives (32768 * 255 + 16384) >> 15
// = 255, and no input exceeds that, since the weights sum to 32768.
inline std::uint8_t grey_of(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kR * p[0] + kG * p[1] + kB * p[2] + (1 << 14)) >> 15);
}

// Reads four bytes per pixel as R, G, B, A and ignores A; it also finishes the tails that the
// vector versions leave.
void grey_row_scalar(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    grey[i] = grey_of(rgba + 4 * i);
}

// acc[p.out_row][c] += w0 * g0[c] + w1 * g1[c] for every pair p, over n columns (a multiple of
// 16).
void vertical_scalar(const std::uint8_t* g0, const std::uint8_t* g1, std::size_t n,
                     const TriangleResizer::RowPair* pairs, std::size_t count, std::int32_t* acc,
                     std::size_t stride) {
  for (std::size_t k = 0; k < count; ++k) {
    // The low half is sign-extended through int16_t and the high half taken by an arithmetic
    // shift. Both weights are non-negative and at most 16384, so either reading gives the stored
    // value.
    const std::int32_t w0 = static_cast<std::int16_t>(pairs[k].weights & 0xFFFF);
    const std::int32_t w1 = pairs[k].weights >> 16;
    // out_row is already an accumulator slot (o % slots_), so the row's place is that slot times
    // the stride.
    std::int32_t* a = acc + pairs[k].out_row * stride;
    for (std::size_t c = 0; c < n; ++c)
      a[c] += w0 * g0[c] + w1 * g1[c];
  }
}

#ifdef BM_SSE2

// Per pixel, R and B form one pair of 16-bit lanes and G and A another: two multiply-adds.
void grey_row_sse2(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  // madd multiplies R by kR and B by kB and adds them into one 32-bit lane. The G-and-A pair uses
  // kG in the low half and zero in the high half, so alpha drops out. Every weight is below 32768,
  // as madd's signed 16-bit operands require.
  const __m128i wrb = _mm_set1_epi32((kB << 16) | kR);
  const __m128i wg = _mm_set1_epi32(kG);
  const __m128i half = _mm_set1_epi32(1 << 14);
  auto four = [&](const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i rb = _mm_and_si128(v, mask);
    const __m128i ga = _mm_and_si128(_mm_srli_epi16(v, 8), mask);
    const __m128i y = _mm_add_epi32(_mm_madd_epi16(rb, wrb), _mm_madd_epi16(ga, wg));
    // Same integer formula and rounding as grey_of, so the scalar, SSE2 and AVX2 paths give the
    // same bytes.
    return _mm_srli_epi32(_mm_add_epi32(y, half), 15);
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::uint8_t* p = rgba + 4 * i;
    // Values are at most 255, so the signed 32-to-16 and unsigned 16-to-8 saturating packs lose
    // nothing. Sixteen pixels (64 input bytes) make one 16-byte store.
    const __m128i lo = _mm_packs_epi32(four(p), four(p + 16));
    const __m128i hi = _mm_packs_epi32(four(p + 32), four(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + i), _mm_packus_epi16(lo, hi));
  }
  // The fewer than 16 pixels left go through the scalar loop.
  grey_row_scalar(rgba + 4 * i, grey + i, n - i);
}

void vertical_sse2(const std::uint8_t* g0, const std::uint8_t* g1, std::size_t n,
                   const TriangleResizer::RowPair* pairs, std::size_t count, std::int32_t* acc,
                   std::size_t stride) {
  const __m128i zero = _mm_setzero_si128();
  // n is stride_, a multiple of 16, so there is no tail. The row buffers and accumulator rows are
  // padded to that length.
  for (std::size_t c = 0; c < n; c += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g0 + c));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g1 + c));
    const __m128i alo = _mm_unpacklo_epi8(a, zero);
    const __m128i ahi = _mm_unpackhi_epi8(a, zero);
    const __m128i blo = _mm_unpacklo_epi8(b, zero);
    const __m128i bhi = _mm_unpackhi_epi8(b, zero);
    // Column pairs (g0, g1) as 16-bit lanes, four columns per register.
    const __m128i p[4] = {_mm_unpacklo_epi16(alo, blo), _mm_unpackhi_epi16(alo, blo),
                          _mm_unpacklo_epi16(ahi, bhi), _mm_unpackhi_epi16(ahi, bhi)};
    // Each (g0, g1) column pair is loaded once and reused for every output row this pair feeds.
    // madd with the packed weights gives w0 * g0 + w1 * g1 per column as 32 bits, at most 2 * 255
    // * 16384.
    for (std::size_t k = 0; k < count; ++k) {
      const __m128i w = _mm_set1_epi32(pairs[k].weights);
      __m128i* out = reinterpret_cast<__m128i*>(acc + pairs[k].out_row * stride + c);
      for (int q = 0; q < 4; ++q)
        _mm_storeu_si128(out + q, _mm_add_epi32(_mm_loadu_si128(out + q), _mm_madd_epi16(p[q], w)));
    }
  }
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
    // Permuting the 32-bit groups by (0, 4, 1, 5, 2, 6, 3, 7) puts the four-pixel groups back in
    // order 0 through 7 before the single 32-byte store.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + i), bytes);
  }
  // The remainder, under 32 pixels, goes to the SSE2 version, which leaves its own remainder to
  // the scalar loop.
  grey_row_sse2(rgba + 4 * i, grey + i, n - i);
}

// N output rows at once, their weights kept in registers.
template <int N>
__attribute__((target("avx2"))) inline void vertical_avx2_n(const std::uint8_t* g0,
                                                            const std::uint8_t* g1, std::size_t n,
                                                            const TriangleResizer::RowPair* pairs,
                                                            std::int32_t* acc, std::size_t stride) {
  __m256i w[N];
  std::int32_t* out[N];
  for (int k = 0; k < N; ++k) {
    w[k] = _mm256_set1_epi32(pairs[k].weights);
    out[k] = acc + pairs[k].out_row * stride;
  }
  for (std::size_t c = 0; c < n; c += 16) {
    // Widening 16 bytes to 16-bit lanes puts columns 0-7 in the low 128-bit lane and columns 8-15
    // in the high one.
    const __m256i a =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g0 + c)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g1 + c)));
    const __m256i lo = _mm256_unpacklo_epi16(a, b);  // columns 0-3 and 8-11
    const __m256i hi = _mm256_unpackhi_epi16(a, b);  // columns 4-7 and 12-15
    // Recombining the lanes gives p0 columns 0-7 and p1 columns 8-15 in order, matching the two
    // consecutive 8-int stores.
    const __m256i p0 = _mm256_permute2x128_si256(lo, hi, 0x20);
    const __m256i p1 = _mm256_permute2x128_si256(lo, hi, 0x31);
    for (int k = 0; k < N; ++k) {
      __m256i* o = reinterpret_cast<__m256i*>(out[k] + c);
      _mm256_storeu_si256(o, _mm256_add_epi32(_mm256_loadu_si256(o), _mm256_madd_epi16(p0, w[k])));
      _mm256_storeu_si256(o + 1,
                          _mm256_add_epi32(_mm256_loadu_si256(o + 1), _mm256_madd_epi16(p1, w[k])));
    }
  }
}

__attribute__((target("avx2"))) void vertical_avx2(const std::uint8_t* g0, const std::uint8_t* g1,
                                                   std::size_t n,
                                                   const TriangleResizer::RowPair* pairs,
                                                   std::size_t count, std::int32_t* acc,
                                                   std::size_t stride) {
  // A pair of rows usually feeds two or three output rows.
  std::size_t k = 0;
  // Groups of three, then one call for a remainder of two or one. count - k is 0, 1 or 2 after the
  // loop, so every pair is handled.
  for (; k + 3 <= count; k += 3)
    vertical_avx2_n<3>(g0, g1, n, pairs + k, acc, stride);
  if (count - k == 2)
    vertical_avx2_n<2>(g0, g1, n, pairs + k, acc, stride);
  else if (count - k == 1)
    vertical_avx2_n<1>(g0, g1, n, pairs + k, acc, stride);
}

#endif

using GreyRowFn = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using VerticalFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t,
                            const TriangleResizer::RowPair*, std::size_t, std::int32_t*,
                            std::size_t);

// Any value resolve yields other than kAvx2 or kSse2 selects the scalar loop, and so does every
// value when SSE2 is not compiled in.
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

VerticalFn vertical_for(Simd simd) {
  switch (resolve(simd)) {
#ifdef BM_SSE2
    case Simd::kAvx2:
      return vertical_avx2;
    case Simd::kSse2:
      return vertical_sse2;
#endif
    default:
      return vertical_scalar;
  }
}

}  // namespace

void grey_row(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n, Simd simd) {
  // The automatic choice is resolved once, on the first call, and kept in a function-local static.
  // An explicit choice is resolved on each call.
  static const GreyRowFn kAuto = grey_row_for(Simd::kAuto);
  (simd == Simd::kAuto ? kAuto : grey_row_for(simd))(rgba, grey, n);
}

GreyImage to_grey(const image::RgbaImage& rgba) {
  GreyImage g;
  g.width = rgba.width;
  g.height = rgba.height;
  g.pixels.resize(static_cast<std::size_t>(rgba.width) * rgba.height);
  // GreyImage has no row padding, so the whole image is one run of width * height pixels and needs
  // a single call.
  grey_row(rgba.pixels.data(), g.pixels.data(), g.pixels.size());
  return g;
}

std::vector<TriangleResizer::Taps> TriangleResizer::taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> taps(out);
  // Input pixels per output pixel. The constructor returns before calling taps when any size is
  // zero, so this never divides by zero.
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);  // support widens when reducing
  for (std::uint32_t o = 0; o < out; ++o) {
    // Output pixel o's centre in input coordinates; input pixel i's centre lies at i + 0.5.
    const double centre = (o + 0.5) * ratio;
    const auto left =
        static_cast<std::uint32_t>(std::clamp(std::floor(centre - scale), 0.0, double(in)));
    const auto right =
        static_cast<std::uint32_t>(std::clamp(std::ceil(centre + scale), 0.0, double(in)));
    std::vector<double> w;
    double sum = 0;
    for (std::uint32_t i = left; i < right; ++i) {
      // For example, in 4 and out 2 give ratio 2 and scale 2. For o = 0 the centre is 1, the range
      // is [0, 3), the weights are 0.75, 0.75 and 0.25, and their sum is 1.75.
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
    // Zero-padded to a multiple of 16, so finish can sum four at a time; the padded reach is
    // counted in stride_.
    t.weights.assign((hi - lo + 15) / 16 * 16, 0);
    // Rounded to fixed point along the running sum, so that the weights stay non-negative and
    // add up to exactly one.
    double running = 0;
    std::int32_t done = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      running += w[k];
      // Continuing the example, the running fractions 0.75, 1.5 and 1.75 over 1.75 give 7022,
      // 14043 and 16384, so the weights become 7022, 7021 and 2341.
      const auto upto = static_cast<std::int32_t>(std::lround(running / sum * kWeightOne));
      t.weights[k - lo] = static_cast<std::int16_t>(upto - done);
      done = upto;
    }
    // Whatever lround left short of 16384 at the end goes to the last tap, so each output's
    // weights sum to exactly 16384.
    t.weights[hi - lo - 1] =
        static_cast<std::int16_t>(t.weights[hi - lo - 1] + (kWeightOne - done));
  }
  return taps;
}

TriangleResizer::TriangleResizer(std::uint32_t in_width, std::uint32_t in_height,
                                 std::uint32_t out_width, std::uint32_t out_height, Simd simd)
    : vertical_(vertical_for(simd)),
      in_width_(in_width),
      in_height_(in_height),
      out_width_(out_width),
      out_height_(out_height) {
  out_.width = out_width;
  out_.height = out_height;
  out_.pixels.assign(std::size_t{out_width} * out_height, 0);
  // With any zero size, the output stays all zero or empty and acc_ stays empty, which turns
  // add_row into a no-op.
  if (in_width == 0 || in_height == 0 || out_width == 0 || out_height == 0)
    return;
  cols_ = taps(in_width, out_width);
  // stride_ covers both the input width and the furthest padded column tap, rounded up to 16. This
  // keeps finish's reads and the kernels' 16-column steps inside every buffer.
  std::size_t reach = in_width;
  for (const auto& t : cols_)
    reach = std::max(reach, t.first + t.weights.size());
  stride_ = (reach + 15) / 16 * 16;
  // Turned around: for each input row, the output rows it feeds and with what weight.
  const auto rows = taps(in_height, out_height);
  // Counting sort. Each input row's count of non-zero weights goes one slot ahead, the prefix sum
  // turns the counts into start offsets, and fill places each entry. Because o is the outer loop,
  // each input row's entries come out in ascending output row, which merge_pair's merge depends
  // on.
  row_start_.assign(std::size_t{in_height} + 1, 0);
  last_row_.assign(out_height, 0);
  for (std::uint32_t o = 0; o < out_height; ++o) {
    for (std::size_t k = 0; k < rows[o].weights.size(); ++k) {
      if (rows[o].weights[k] != 0) {
        ++row_start_[rows[o].first + k + 1];
        // k only grows, so last_row_[o] ends as the last input row with a non-zero weight for o.
        last_row_[o] = rows[o].first + static_cast<std::uint32_t>(k);
      }
    }
  }
  for (std::size_t y = 0; y < in_height; ++y)
    row_start_[y + 1] += row_start_[y];
  row_weight_.resize(row_start_.back());
  std::vector<std::size_t> fill(row_start_.begin(), row_start_.end() - 1);
  for (std::uint32_t o = 0; o < out_height; ++o) {
    for (std::size_t k = 0; k < rows[o].weights.size(); ++k) {
      if (rows[o].weights[k] != 0)
        row_weight_[fill[rows[o].first + k]++] = RowWeight{o, rows[o].weights[k]};
    }
  }
  // While rows y and y + 1 are added, the open output rows are those already fed and not yet
  // complete, a consecutive range; slots_ covers the widest such range.
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  // Walks the pairs as add_row will meet them. lo skips the output rows finished before this pair,
  // and hi reaches the last output row this pair starts to feed. The open rows form one range of
  // at most slots_ rows, so o % slots_ never gives two open rows the same accumulator.
  for (std::uint32_t y = 0; y < in_height; y += 2) {
    const std::uint32_t y1 = std::min(y + 1, in_height - 1);
    while (lo + 1 < out_height && last_row_[lo] < y)
      ++lo;
    while (hi + 1 < out_height && rows[hi + 1].first <= y1)
      ++hi;
    slots_ = std::max(slots_, hi - lo + 1);
  }
  pair_start_.push_back(0);
  for (std::uint32_t y = 0; y < in_height; y += 2) {
    // Each pair's merged list is built once here, so add_row only looks it up. The last row of an
    // odd height is paired with nothing.
    const auto merged = merge_pair(y, y + 1 < in_height);
    pairs_.insert(pairs_.end(), merged.begin(), merged.end());
    pair_start_.push_back(pairs_.size());
  }
  // Only in_width bytes of a row buffer are ever written, so the columns beyond it stay zero and
  // add nothing.
  rows_[0].assign(stride_, 0);
  rows_[1].assign(stride_, 0);
  zero_.assign(stride_, 0);
  acc_.assign(std::size_t{slots_} * stride_, 0);
}

void TriangleResizer::add_row(std::uint32_t y, const std::uint8_t* grey) {
  // Rows past the input height are ignored, and so is any row when a size was zero. y selects its
  // buffer by parity, so rows must come in order.
  if (acc_.empty() || y >= in_height_)
    return;
  auto& buffer = rows_[y & 1];
  // A row written through row_buffer(y) is already in place and is not copied.
  if (grey != buffer.data())
    std::memcpy(buffer.data(), grey, in_width_);
  // The work happens on odd rows, which add the pair (y - 1, y). For a height of 5, rows 1 and 3
  // add pairs (0, 1) and (2, 3), and the last row, 4, is added alone against zero_.
  if (y % 2 == 1)
    add_pair(y - 1, true);
  else if (y + 1 == in_height_)
    add_pair(y, false);
}

std::vector<TriangleResizer::RowPair> TriangleResizer::merge_pair(std::uint32_t first_row,
                                                                  bool has_second) const {
  // Merge the two rows' output lists (each ordered by output row).
  std::vector<RowPair> out;
  std::size_t i = row_start_[first_row];
  const std::size_t i_end = row_start_[first_row + 1];
  // Without a second row, the second list is empty and row_start_[first_row + 2] is not read; for
  // the last row that index would be past the end.
  std::size_t j = has_second ? row_start_[first_row + 1] : 0;
  const std::size_t j_end = has_second ? row_start_[first_row + 2] : 0;
  while (i < i_end || j < j_end) {
    // UINT32_MAX marks an exhausted list, so the other list's entry is always the smaller.
    const std::uint32_t oi = i < i_end ? row_weight_[i].out_row : UINT32_MAX;
    const std::uint32_t oj = j < j_end ? row_weight_[j].out_row : UINT32_MAX;
    const std::uint32_t o = std::min(oi, oj);
    const std::int32_t w0 = oi == o ? row_weight_[i++].weight : 0;
    const std::int32_t w1 = oj == o ? row_weight_[j++].weight : 0;
    // A row missing from one list gets weight 0 there. The first row's weight goes in the low 16
    // bits and the second's in the high, the order in which madd meets the (g0, g1) lanes.
    out.push_back(
        RowPair{o % slots_, static_cast<std::int32_t>((static_cast<std::uint32_t>(w1) << 16) |
                                                      static_cast<std::uint32_t>(w0))});
  }
  return out;
}

void TriangleResizer::add_pair(std::uint32_t first_row, bool has_second) {
  // first_row is even, so rows 2k and 2k + 1 form pair k.
  const std::size_t p = first_row / 2;
  const RowPair* pairs = pairs_.data() + pair_start_[p];
  const std::size_t count = pair_start_[p + 1] - pair_start_[p];
  // All stride_ columns are processed, padding included, since the SSE2 and AVX2 kernels step 16
  // columns at a time.
  vertical_(rows_[0].data(), has_second ? rows_[1].data() : zero_.data(), stride_, pairs, count,
            acc_.data(), stride_);
  // Output rows whose last input row has now been added are complete.
  const std::uint32_t done_through = first_row + (has_second ? 1 : 0);
  // Output rows are finished in ascending order, stopping at the first whose last input row is
  // still to come.
  while (next_final_ < out_height_ && last_row_[next_final_] <= done_through)
    finish(next_final_++);
}

void TriangleResizer::reset() {
  // The accumulators are cleared as well, because an image fed only in part leaves sums behind,
  // and finish clears only the rows it completes.
  std::fill(acc_.begin(), acc_.end(), 0);
  std::fill(out_.pixels.begin(), out_.pixels.end(), 0);
  next_final_ = 0;
}

void TriangleResizer::finish(std::uint32_t o) {
  // Accumulators carry the vertical weights in 1/16384 and the column taps add another 1/16384, so
  // sums are in 1/2^28 and adding 2^27 before the shift rounds. A uniform grey v comes out as v,
  // since each weight set sums to exactly 16384. The sums need 64 bits: 255 * 16384 * 16384 is
  // about 6.8e10.
  constexpr std::int64_t kHalf = std::int64_t{1} << (2 * kWeightBits - 1);
  std::int32_t* row = acc_.data() + std::size_t{o % slots_} * stride_;
  for (std::uint32_t x = 0; x < out_width_; ++x) {
    const auto& t = cols_[x];
    // Four independent sums side by side (the tap count is a multiple of 16).
    const std::int32_t* in = row + t.first;
    std::int64_t part[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < t.weights.size(); k += 4) {
      for (std::size_t q = 0; q < 4; ++q)
        part[q] += std::int64_t{t.weights[k + q]} * in[k + q];
    }
    const std::int64_t s = (part[0] + part[1]) + (part[2] + part[3]);
    out_.pixels[std::size_t{o} * out_width_ + x] = static_cast<std::uint8_t>(
        std::clamp<std::int64_t>((s + kHalf) >> (2 * kWeightBits), 0, 255));
  }
  // Zeroing the slot readies it for output row o + slots_, which maps to the same slot.
  std::fill_n(row, stride_, 0);
}

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height) {
  // Each source row is copied into the resizer's buffer, and the result is copied out before r
  // goes away.
  TriangleResizer r(src.width, src.height, width, height);
  for (std::uint32_t y = 0; y < src.height; ++y)
    r.add_row(y, src.pixels.data() + static_cast<std::size_t>(y) * src.width);
  return r.result();
}

}  // namespace bm::text
