/*
 * Checks that the fast pixel-offset search returns exactly what the reference search returns, both
 * on every kernel from available_simd and on the default dispatch. A seeded Corpus builds image
 * pairs of eight kinds: text pages cut at a known row shift, periodic rows that tie, low-contrast
 * noise near the 3.0 stop score, unrelated noise, identical pages and flat grounds with bright
 * rows. classify recomputes the score of every shift to record how each case ended. The first test
 * can then demand that the corpus reaches stopped scans, full scans, ties and zero results.
 * Further tests pin large noisy pages, the two smallest heights and the early stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "text/pixel_offset.hpp"
#include "text/synthetic_page.hpp"

namespace bm::text {
namespace {

using testing_support::crop_rows;
using testing_support::text_page;

struct Pair {
  std::string what;
  GreyImage a;
  GreyImage b;
};

// Exact per-shift minimum sums, for telling what a case exercises.
struct Outcome {
  bool stopped = false;  // a new best below 3.0 ended the scan
  bool tie = false;      // the best score recurs at a later scanned shift
};

// Rebuilds the score of each shift d from 1 to h - 20. A score is the mean absolute difference
// over the (h - d) * w overlapping pixels, taking the smaller of a moved against b and b moved
// against a. For w = 3 and h = 24 it scores shifts 1 to 4, and shift 4 averages over 60 pixels. A
// result of 0 returns both flags false without scoring anything.
Outcome classify(const GreyImage& a, const GreyImage& b, std::uint64_t result) {
  Outcome o;
  const std::size_t w = a.width;
  const std::size_t h = a.height;
  if (result == 0)
    return o;
  std::vector<double> scores;
  for (std::size_t d = 1; d <= h - 20; ++d) {
    std::uint64_t s1 = 0;
    std::uint64_t s2 = 0;
    for (std::size_t i = 0; i < (h - d) * w; ++i) {
      s1 += static_cast<std::uint64_t>(std::abs(int(a.pixels[i + d * w]) - int(b.pixels[i])));
      s2 += static_cast<std::uint64_t>(std::abs(int(b.pixels[i + d * w]) - int(a.pixels[i])));
    }
    scores.push_back(static_cast<double>(std::min(s1, s2)) / static_cast<double>((h - d) * w));
  }
  // scores is indexed from shift 1, so the result's own score sits at result - 1.
  const double best = scores[result - 1];
  o.stopped = best < 3.0;
  // A stopped scan never looked past the result, so only shifts up to it can tie; otherwise every
  // scored shift can.
  const std::size_t scanned = o.stopped ? result : scores.size();
  for (std::size_t d = result + 1; d <= scanned; ++d)
    o.tie |= scores[d - 1] == best;
  // Shifts before the result are checked too, so tie ends up set when any other scanned shift,
  // earlier or later, scores exactly the same.
  for (std::size_t d = 1; d < result; ++d)
    o.tie |= scores[d - 1] == best;
  return o;
}

// Seeded source of test images; every method draws from the one mt19937, so the pairs depend on
// both the seed and the order of calls.
class Corpus {
 public:
  explicit Corpus(std::uint32_t seed) : rng_(seed) {}

  // Both ends are inclusive; a fresh distribution is built on each call and draws from rng_.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  GreyImage random_noise(std::uint32_t w, std::uint32_t h, int lo, int hi) {
    GreyImage g{w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
    for (auto& p : g.pixels)
      p = static_cast<std::uint8_t>(uniform(lo, hi));
    return g;
  }

  // Rows repeating with period p: many shifts score exactly alike.
  GreyImage periodic(std::uint32_t w, std::uint32_t h, std::uint32_t p, int top = 255) {
    // One random band of p rows is copied into row r from band row r % p, so with p = 3 rows 0, 3
    // and 6 are equal.
    const auto pattern = random_noise(w, p, 0, top);
    GreyImage g{w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
    for (std::size_t r = 0; r < h; ++r)
      std::copy_n(pattern.pixels.begin() + std::ptrdiff_t((r % p) * w), w,
                  g.pixels.begin() + std::ptrdiff_t(r * w));
    return g;
  }

  // Each pixel changes with chance percent in 100, by a value in [-amplitude, amplitude]. The
  // result is clamped to 0..255, so it never wraps.
  void add_noise(GreyImage& g, int amplitude, int percent) {
    for (auto& p : g.pixels) {
      if (uniform(0, 99) < percent)
        p = static_cast<std::uint8_t>(std::clamp(int(p) + uniform(-amplitude, amplitude), 0, 255));
    }
  }

  // A source taller than h, cut into a before and after pair moved by `shift` rows.
  Pair shifted(std::string what, const GreyImage& source, std::uint32_t h, std::uint32_t shift,
               bool down) {
    // The source must hold at least h + shift rows. before takes rows 0 to h and after starts
    // shift rows lower, so the content moves up by shift; down swaps the two. A shift of 0 gives
    // two equal images.
    auto before = crop_rows(source, 0, h);
    auto after = crop_rows(source, shift, h);
    if (down)
      std::swap(before, after);
    return Pair{std::move(what), std::move(before), std::move(after)};
  }

  std::vector<Pair> make(int count) {
    std::vector<Pair> out;
    for (int i = 0; i < count; ++i) {
      // Cases cycle through the eight kinds in turn, so 600 cases give 75 of each.
      const int kind = i % 8;
      // One time in four the width comes from a fixed list of 1 and widths near 16, 32 and 64;
      // otherwise it is any width from 1 to 48.
      const std::uint32_t w = static_cast<std::uint32_t>(
          uniform(0, 3) == 0 ? std::vector<int>{1, 15, 16, 17, 31, 32, 33, 64}[uniform(0, 7)]
                             : uniform(1, 48));
      // One time in five the height is 20 to 23, which leaves at most three shifts to score.
      const std::uint32_t h =
          static_cast<std::uint32_t>(uniform(0, 4) == 0 ? uniform(20, 23) : uniform(24, 80));
      const std::uint32_t shift = static_cast<std::uint32_t>(uniform(0, int(h) - 1));
      const bool down = uniform(0, 1) == 1;
      // The source is tall enough for crop_rows to take h rows starting at shift.
      const std::uint32_t tall = h + shift;
      const std::string name = "case " + std::to_string(i) + " kind " + std::to_string(kind) + " " +
                               std::to_string(w) + "x" + std::to_string(h) + " shift " +
                               std::to_string(shift) + (down ? " down" : " up");
      switch (kind) {
        case 0:  // text, clean
          out.push_back(shifted(name, text_page(w, tall, rng_()), h, shift, down));
          break;
        case 1: {  // text with noise on the second capture
          auto p = shifted(name, text_page(w, tall, rng_()), h, shift, down);
          add_noise(p.b, uniform(1, 40), uniform(1, 30));
          out.push_back(std::move(p));
          break;
        }
        case 2:  // repeated rows: exact ties
          out.push_back(
              shifted(name, periodic(w, tall, std::uint32_t(uniform(1, 9))), h, shift, down));
          break;
        case 3: {  // repeated rows lifted by a constant: exact ties at or above 3.0,
                   // or one pixel nudged: near ties
          auto p =
              shifted(name, periodic(w, tall, std::uint32_t(uniform(2, 7)), 200), h, shift, down);
          if (uniform(0, 1) == 0) {
            const int lift = uniform(3, 8);
            // The pattern tops out at 200 and the lift at 8, so every sum stays within a byte.
            for (auto& px : p.b.pixels)
              px = static_cast<std::uint8_t>(px + lift);
          } else {
            auto& px = p.b.pixels[std::size_t(uniform(0, int(p.b.pixels.size()) - 1))];
            // Stepping down at 255 keeps the nudge at one level without wrapping.
            px = static_cast<std::uint8_t>(px < 255 ? px + 1 : px - 1);
          }
          out.push_back(std::move(p));
          break;
        }
        case 4:  // low contrast: scores around the stop threshold
          out.push_back(
              shifted(name, random_noise(w, tall, 100, 100 + uniform(1, 12)), h, shift, down));
          break;
        case 5:  // unrelated noise: no stop, the global minimum wins
          // These images are not cut from one source, so the shift in the name plays no part here.
          out.push_back(Pair{name, random_noise(w, h, 0, 255), random_noise(w, h, 0, 255)});
          break;
        case 6: {  // identical content, or identical apart from one pixel
          auto a = text_page(w, h, rng_());
          auto b = a;
          if (uniform(0, 1) == 1)
            b.pixels[0] ^= 0x40;
          out.push_back(Pair{name, std::move(a), std::move(b)});
          break;
        }
        default: {  // a flat ground with a few bright rows
          // Every pixel starts at 30 and each chosen row is filled with 250; picking the same row
          // twice just leaves fewer bright rows.
          GreyImage g{w, tall, std::vector<std::uint8_t>(std::size_t{w} * tall, 30)};
          for (int k = uniform(1, 4); k > 0; --k) {
            const auto r = std::size_t(uniform(0, int(tall) - 1));
            std::fill_n(g.pixels.begin() + std::ptrdiff_t(r * w), w, 250);
          }
          out.push_back(shifted(name, g, h, shift, down));
          break;
        }
      }
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

TEST(PixelOffsetEquivalence, FastEqualsReferenceOnRandomCorpus) {
  Corpus corpus(20240611);
  const auto pairs = corpus.make(600);
  int stopped = 0;
  int scanned_all = 0;
  int ties = 0;
  int zero = 0;
  for (const auto& p : pairs) {
    // The reference result is the one every other search must match exactly.
    const auto expected = pixel_offset_reference(p.a, p.b);
    for (auto kernel : available_simd())
      ASSERT_EQ(pixel_offset_fast(p.a, p.b, kernel), expected)
          << p.what << " kernel " << static_cast<int>(kernel);
    // Called without a kernel, the default choice is checked as well.
    ASSERT_EQ(pixel_offset_fast(p.a, p.b), expected) << p.what;
    const auto o = classify(p.a, p.b, expected);
    // Each pair counts in exactly one of zero, stopped and scanned_all, while ties counts across
    // all of them.
    zero += expected == 0;
    stopped += expected != 0 && o.stopped;
    scanned_all += expected != 0 && !o.stopped;
    ties += o.tie;
  }
  std::printf("corpus: %d stopped, %d scanned to the end, %d ties, %d zero\n", stopped, scanned_all,
              ties, zero);
  // The corpus reaches every way the search can end.
  EXPECT_GE(stopped, 40);
  EXPECT_GE(scanned_all, 40);
  EXPECT_GE(ties, 20);
  EXPECT_GE(zero, 5);
}

TEST(PixelOffsetEquivalence, LargerPagesCrossingEveryBlockOfRows) {
  Corpus corpus(77);
  // Pages are 300 rows high and 203 wide, with shifts of 37, 150 and 260, moved both up and down.
  for (std::uint32_t shift : {37u, 150u, 260u}) {
    for (bool down : {false, true}) {
      auto p = corpus.shifted("shift " + std::to_string(shift), text_page(203, 300 + shift, shift),
                              300, shift, down);
      // Light noise on the second capture must still leave the true shift as the reference result.
      corpus.add_noise(p.b, 6, 10);
      const auto expected = pixel_offset_reference(p.a, p.b);
      EXPECT_EQ(expected, shift);
      for (auto kernel : available_simd())
        EXPECT_EQ(pixel_offset_fast(p.a, p.b, kernel), expected) << p.what;
    }
  }
}

TEST(PixelOffsetEquivalence, HeightsTwentyAndTwentyOne) {
  Corpus corpus(5);
  for (std::uint32_t w : {1u, 7u, 40u}) {
    const auto a = corpus.random_noise(w, 20, 0, 255);
    const auto b = corpus.random_noise(w, 20, 0, 255);
    // With height 20 there is no shift to score, so the result is 0 whatever the content.
    EXPECT_EQ(pixel_offset_reference(a, b), 0u);
    EXPECT_EQ(pixel_offset_fast(a, b), 0u);
    const auto c = corpus.random_noise(w, 21, 0, 255);
    const auto d = corpus.random_noise(w, 21, 0, 255);
    // With height 21 only shift 1 is scored, so it wins for any content.
    EXPECT_EQ(pixel_offset_reference(c, d), 1u);
    EXPECT_EQ(pixel_offset_fast(c, d), 1u);
  }
  const GreyImage empty{0, 30, {}};
  // Width 0 with no pixels returns 0.
  EXPECT_EQ(pixel_offset_fast(empty, GreyImage{0, 30, {}}), 0u);
}

TEST(PixelOffsetEquivalence, FirstNewBestBelowThreeStops) {
  // Rows valued by their index; b is a moved up by 40. Shift d scores |d - 40|, so the scan
  // stops at 38 (score 2) before reaching the exact match at 40.
  const std::uint32_t w = 3;
  GreyImage ramp{w, 100, std::vector<std::uint8_t>(w * 100)};
  for (std::size_t r = 0; r < 100; ++r)
    std::fill_n(ramp.pixels.begin() + std::ptrdiff_t(r * w), w, std::uint8_t(r));
  const auto a = crop_rows(ramp, 0, 60);
  const auto b = crop_rows(ramp, 40, 60);
  EXPECT_EQ(pixel_offset_reference(a, b), 38u);
  // Swapping the two images must give the same shift.
  EXPECT_EQ(pixel_offset_reference(b, a), 38u);
  for (auto kernel : available_simd()) {
    EXPECT_EQ(pixel_offset_fast(a, b, kernel), 38u);
    EXPECT_EQ(pixel_offset_fast(b, a, kernel), 38u);
  }
}

}  // namespace
}  // namespace bm::text
