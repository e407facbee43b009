/*
 * Tests grey conversion, thumbnails, frame fingerprints and scroll offsets on synthetic text pages
 * encoded as PNG. The grey and resize checks compare every SIMD kernel that available_simd reports
 * with the scalar one or with the one-shot resize. Fingerprints are checked to depend on decoded
 * pixels, not on PNG bytes. The offset tests crop the same page at two row offsets and expect that
 * shift back in either order. Decoding failures must surface the PNG decoder's own error text
 * unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "image/png.hpp"
#include "text/digest.hpp"
#include "text/grey.hpp"
#include "text/synthetic_page.hpp"
#include "text/text.hpp"

namespace bm::text {
namespace {

using testing_support::crop_rows;
using testing_support::text_page;
using testing_support::to_png;

// Compared in full with the error text for images of different sizes.
const char* const kSizeMismatch = "两张截图尺寸不同，无法计算滚动位移";

// An image of w * h bytes, all equal to v.
GreyImage uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return GreyImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h, v)};
}

TEST(Grey, Bt709LumaAlphaDropped) {
  // With BT.709 weights, full red, green and blue give 54, 182 and 18, white gives 255, and alpha
  // has no effect.
  image::RgbaImage rgba{4, 1, {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 255, 255, 255, 7}};
  EXPECT_EQ(to_grey(rgba).pixels, (std::vector<std::uint8_t>{54, 182, 18, 255}));
}

TEST(Grey, EveryKernelGivesTheRoundedLuma) {
  std::mt19937 rng(3);
  // The lengths straddle 16, 32 and 64, so rows both fill and leave a remainder of any such block
  // size; 0 checks an empty row.
  for (std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 100, 1601}) {
    std::vector<std::uint8_t> rgba(n * 4);
    for (auto& v : rgba)
      v = static_cast<std::uint8_t>(rng());
    for (auto simd : available_simd()) {
      // One extra byte preset to 0xAB catches any write past n.
      std::vector<std::uint8_t> grey(n + 1, 0xAB);
      grey_row(rgba.data(), grey.data(), n, simd);
      EXPECT_EQ(grey[n], 0xAB) << "wrote past the row";
      for (std::size_t i = 0; i < n; ++i) {
        const double y = 0.2126 * rgba[4 * i] + 0.7152 * rgba[4 * i + 1] + 0.0722 * rgba[4 * i + 2];
        // Staying within 0.51 of the exact luma means each byte is the rounded value.
        ASSERT_LE(std::abs(grey[i] - y), 0.51) << n << " " << i << " simd " << int(simd);
      }
      std::vector<std::uint8_t> scalar(n);
      grey_row(rgba.data(), scalar.data(), n, Simd::kScalar);
      // Every kernel must match the scalar kernel byte for byte.
      EXPECT_TRUE(std::equal(scalar.begin(), scalar.end(), grey.begin())) << int(simd);
    }
  }
}

TEST(Thumbnail, EveryKernelGivesTheSameThumbnail) {
  // Sizes above and below 32 in each dimension cover both shrinking and stretching.
  for (auto [w, h] : {std::pair{1600u, 1400u}, std::pair{45u, 31u}, std::pair{7u, 100u}}) {
    const auto page = text_page(w, h, w + h);
    std::vector<GreyImage> results;
    for (auto simd : available_simd()) {
      TriangleResizer r(w, h, 32, 32, simd);
      for (std::uint32_t y = 0; y < h; ++y)
        r.add_row(y, page.pixels.data() + std::size_t{y} * w);
      results.push_back(r.result());
    }
    for (const auto& r : results)
      EXPECT_EQ(r, results.front()) << w << "x" << h;
    // Feeding rows one at a time must equal the one-shot resize.
    EXPECT_EQ(results.front(), resize_triangle(page, 32, 32));
  }
}

TEST(Thumbnail, ReusedResizerMatchesAFreshOne) {
  for (auto [w, h] : {std::pair{300u, 201u}, std::pair{1u, 1u}, std::pair{33u, 2u}}) {
    TriangleResizer reused(w, h, 32, 32);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      const auto page = text_page(w, h, seed);
      // reset must clear the previous page, or the second and third seeds would not match a fresh
      // resize.
      reused.reset();
      for (std::uint32_t y = 0; y < h; ++y) {
        // Rows are copied into the resizer's own row buffer and added from there.
        std::copy_n(page.pixels.begin() + std::ptrdiff_t(std::size_t{y} * w), w,
                    reused.row_buffer(y));
        reused.add_row(y, reused.row_buffer(y));
      }
      EXPECT_EQ(reused.result(), resize_triangle(page, 32, 32)) << w << "x" << h << " " << seed;
    }
  }
  // The fingerprint of a frame does not depend on the frames hashed before it.
  const auto a = to_png(text_page(200, 150, 1));
  const auto b = to_png(text_page(200, 150, 2));
  const auto first = frame_hash(a).value();
  EXPECT_NE(frame_hash(b).value(), first);
  // Hashing b, and a page of another width, in between must not change a's hash.
  EXPECT_EQ(frame_hash(a).value(), first);
  EXPECT_TRUE(frame_hash(to_png(text_page(201, 150, 1))).ok());
  EXPECT_EQ(frame_hash(a).value(), first);
}

TEST(FrameHash, SameSizeThumbnailIsTheGreyImage) {
  // At 32 x 32 the thumbnail is the grey image itself: the fingerprint is its MD5, top row first.
  auto g = text_page(32, 32, 7);
  // Marking both ends of the top row ties the expected digest to the row order of g.pixels.
  g.pixels[0] = 3;
  g.pixels[31] = 200;
  EXPECT_EQ(frame_hash(to_png(g)).value(), md5_hex(g.pixels));
}

TEST(FrameHash, PixelsNotBytesAreHashed) {
  const auto page = text_page(300, 200, 11);
  // Two encodings of the same page with different to_png settings, which give different bytes.
  const auto fast = to_png(page, 1, false);
  const auto small = to_png(page, 9, true);
  ASSERT_NE(fast, small);
  const auto h = frame_hash(fast);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h.value().size(), 32u);
  // 32 lowercase hex characters.
  EXPECT_EQ(h.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(frame_hash(fast).value(), h.value());
  EXPECT_EQ(frame_hash(small).value(), h.value());
  EXPECT_NE(frame_hash(to_png(text_page(300, 200, 12))).value(), h.value());
}

TEST(FrameHash, ChangeLostInTheReductionKeepsTheFingerprint) {
  auto page = uniform(640, 480, 200);
  const auto before = frame_hash(to_png(page)).value();
  // One pixel changed by 1 in a 640 x 480 image is averaged away in the 32 x 32 thumbnail, so the
  // fingerprint stays the same.
  page.pixels[240 * 640 + 320] = 199;
  EXPECT_EQ(frame_hash(to_png(page)).value(), before);
}

TEST(Thumbnail, SqueezesNotCrops) {
  // A wide capture, left half black, right half white: both halves reach the thumbnail.
  auto wide = uniform(3200, 10, 0);
  for (std::size_t r = 0; r < 10; ++r)
    std::fill_n(wide.pixels.begin() + std::ptrdiff_t(r * 3200 + 1600), 1600, 255);
  const auto t = resize_triangle(wide, 32, 32);
  ASSERT_EQ(t.pixels.size(), 1024u);
  // Columns 15 and 16 sit at the seam, where the filter mixes black and white, so they are left
  // unchecked.
  for (std::size_t r = 0; r < 32; ++r) {
    for (std::size_t c = 0; c < 15; ++c)
      EXPECT_EQ(t.pixels[r * 32 + c], 0) << r << "," << c;
    for (std::size_t c = 17; c < 32; ++c)
      EXPECT_EQ(t.pixels[r * 32 + c], 255) << r << "," << c;
  }
  // A uniform input of any size gives the same uniform thumbnail, including a 5 x 3 image that is
  // stretched up.
  for (std::uint8_t v : {0, 1, 128, 255})
    EXPECT_EQ(resize_triangle(uniform(1601, 1399, v), 32, 32).pixels, uniform(32, 32, v).pixels);
  EXPECT_EQ(resize_triangle(uniform(5, 3, 77), 32, 32).pixels, uniform(32, 32, 77).pixels);
}

TEST(PixelOffset, IdenticalOrReEncodedIsZero) {
  const auto page = text_page(120, 90, 3);
  const auto png = to_png(page);
  EXPECT_EQ(calculate_pixel_offset(png, png).value(), 0u);
  EXPECT_EQ(calculate_pixel_offset(png, to_png(page, 9, true)).value(), 0u);
}

TEST(PixelOffset, SizeMismatch) {
  const auto a = to_png(uniform(800, 600, 10));
  const auto b = to_png(uniform(800, 601, 10));
  const auto c = to_png(uniform(801, 600, 10));
  EXPECT_EQ(calculate_pixel_offset(a, b).error(), kSizeMismatch);
  EXPECT_EQ(calculate_pixel_offset(b, a).error(), kSizeMismatch);
  EXPECT_EQ(calculate_pixel_offset(a, c).error(), kSizeMismatch);
}

TEST(PixelOffset, HeightTwentyIsZeroTwentyOneIsOne) {
  EXPECT_EQ(
      calculate_pixel_offset(to_png(text_page(50, 20, 1)), to_png(uniform(50, 20, 0))).value(), 0u);
  EXPECT_EQ(
      calculate_pixel_offset(to_png(text_page(50, 21, 1)), to_png(uniform(50, 21, 0))).value(), 1u);
}

TEST(PixelOffset, ShiftOf37UpAndDown) {
  const auto page = text_page(160, 337, 5);
  const auto top = to_png(crop_rows(page, 0, 300));
  const auto moved = to_png(crop_rows(page, 37, 300));
  // The offset is the size of the shift whichever image comes first; only measure_pixel_offset
  // tells the direction.
  EXPECT_EQ(calculate_pixel_offset(top, moved).value(), 37u);
  EXPECT_EQ(calculate_pixel_offset(moved, top).value(), 37u);
  // The measure also tells which way the content went.
  EXPECT_TRUE(measure_pixel_offset(top, moved).value().content_up);
  EXPECT_FALSE(measure_pixel_offset(moved, top).value().content_up);
}

TEST(PixelOffset, SharedRowsTellAMatchFromNoOverlap) {
  const auto page = text_page(160, 900, 5);
  const auto top = to_png(crop_rows(page, 0, 300));
  struct Case {
    std::uint32_t from;
    bool shares;
  };
  // 37 and 200 rows down share content with the top; 450 rows down shares none.
  for (const auto& c : {Case{37, true}, Case{200, true}, Case{450, false}}) {
    auto m = measure_pixel_offset(top, to_png(crop_rows(page, c.from, 300))).value();
    if (c.shares) {
      EXPECT_EQ(m.offset, c.from);
      EXPECT_GT(m.matching_rows, 20u) << c.from;
      // On a true match, every inked row matches.
      EXPECT_EQ(m.matching_rows, m.inked_rows) << c.from;
    } else {
      // With no overlap, fewer than half the inked rows match.
      EXPECT_LT(m.matching_rows * 2, m.inked_rows) << c.from;
    }
    EXPECT_EQ(calculate_pixel_offset(top, to_png(crop_rows(page, c.from, 300))).value(), m.offset);
  }
  auto same = measure_pixel_offset(top, top).value();
  EXPECT_EQ(same.offset, 0u);
  // Identical images give offset 0 with no matching rows counted.
  EXPECT_EQ(same.matching_rows, 0u);
}

TEST(Decoding, ErrorTextIsTheDecoders) {
  const std::vector<std::uint8_t> good = to_png(uniform(40, 40, 9));
  auto truncated = good;
  // Cut to half its length, so the PNG ends partway through.
  truncated.resize(good.size() / 2);
  for (const auto& bad :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 'p'}, truncated}) {
    const auto expected = image::decode_png(bad);
    ASSERT_FALSE(expected.ok());
    // frame_hash, and calculate_pixel_offset with the bad image in either place, return exactly
    // decode_png's error for the same bytes.
    EXPECT_EQ(frame_hash(bad).error(), expected.error());
    EXPECT_EQ(calculate_pixel_offset(bad, good).error(), expected.error());
    EXPECT_EQ(calculate_pixel_offset(good, bad).error(), expected.error());
  }
  // The first image's error wins; the second is not looked at.
  const std::vector<std::uint8_t> other{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(calculate_pixel_offset(std::vector<std::uint8_t>{}, other).error(),
            image::decode_png(std::vector<std::uint8_t>{}).error());
}

}  // namespace
}  // namespace bm::text
