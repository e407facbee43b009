/*
 * Checks that the row-by-row PNG decoder yields the same pixels and the same errors as the
 * whole-image decoder, and that the size reader gets width and height from the header alone.
 * encode_raw builds test PNGs with libspng from a fixed byte pattern in several colour types.
 * collect runs one through decode_png_rows and rebuilds an RgbaImage from its two callbacks. Each
 * test then compares that image or its Status with decode_png on the same bytes.
 */
#include <gtest/gtest.h>

#include <spng.h>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "image/png.hpp"

namespace bm::image {
namespace {

// A PNG in the given colour type (8 bits), optionally interlaced, from raw pixels.
std::vector<std::uint8_t> encode_raw(std::uint32_t w, std::uint32_t h, std::uint8_t color_type,
                                     int channels, bool interlaced, bool palette = false) {
  // The encoder context is released by spng_ctx_free on every return, including after a failed
  // EXPECT.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Encoding into memory lets spng_get_png_buffer hand back the finished file below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = color_type;
  // Adam7 stores pixels in seven passes, so the row decoder must still deliver rows 0 to h-1 in
  // order for this case.
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  if (palette) {
    spng_plte plte{};
    // With all 256 entries, every byte of the raw pattern is a valid palette index.
    plte.n_entries = 256;
    for (int i = 0; i < 256; ++i)
      plte.entries[i] = {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7), 0};
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
    spng_trns trns{};
    // Only indices 0 to 3 get alpha (0, 60, 120, 180); the other indices stay opaque, so the
    // decode must expand transparency for some pixels only.
    trns.n_type3_entries = 4;
    for (int i = 0; i < 4; ++i)
      trns.type3_alpha[i] = std::uint8_t(i * 60);
    EXPECT_EQ(spng_set_trns(ctx.get(), &trns), 0);
  }
  // One byte per channel at bit depth 8, so 37 by 23 RGB gives 2553 bytes.
  std::vector<std::uint8_t> raw(std::size_t{w} * h * channels);
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>((i * 37 + i / 11) & 0xFF);
  EXPECT_EQ(
      spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  size_t len = 0;
  int err = 0;
  // The finished file is copied into out, and the buffer is then released with std::free.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// Rebuilds the image from the callbacks; next counts the rows seen so far.
RgbaImage collect(const std::vector<std::uint8_t>& png, Status* status) {
  RgbaImage img;
  std::uint32_t next = 0;
  *status = decode_png_rows(
      png,
      [&](std::uint32_t w, std::uint32_t h) {
        // The row check below reads img.width, so it relies on this header callback running before
        // any row.
        img.width = w;
        img.height = h;
      },
      [&](std::uint32_t y, std::span<const std::uint8_t> row) {
        // Each row must carry the next index starting from 0, so every row arrives once, top to
        // bottom, even when interlaced.
        EXPECT_EQ(y, next++);
        // Every row must come out as 8-bit RGBA, so it is 4 bytes per pixel whatever the source
        // colour type.
        EXPECT_EQ(row.size(), std::size_t{img.width} * 4);
        img.pixels.insert(img.pixels.end(), row.begin(), row.end());
      });
  return img;
}

// The cases are RGBA, RGB, grey, indexed with transparency, interlaced RGB, and the 1 by 1 edge.
TEST(DecodePngRows, SameRowsAsWholeDecode) {
  const std::vector<std::vector<std::uint8_t>> pngs = {
      encode_raw(37, 23, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, false),
      encode_raw(37, 23, SPNG_COLOR_TYPE_TRUECOLOR, 3, false),
      encode_raw(37, 23, SPNG_COLOR_TYPE_GRAYSCALE, 1, false),
      encode_raw(37, 23, SPNG_COLOR_TYPE_INDEXED, 1, false, true),
      encode_raw(37, 23, SPNG_COLOR_TYPE_TRUECOLOR, 3, true),
      encode_raw(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, false),
  };
  for (std::size_t i = 0; i < pngs.size(); ++i) {
    const auto whole = decode_png(pngs[i]);
    // The index i in each message names the failing case.
    ASSERT_TRUE(whole.ok()) << i << ": " << whole.error();
    Status status;
    const auto rows = collect(pngs[i], &status);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error();
    EXPECT_EQ(rows.width, whole->width) << i;
    EXPECT_EQ(rows.height, whole->height) << i;
    // Comparing the whole vectors also checks that no row is missing or repeated.
    EXPECT_EQ(rows.pixels, whole->pixels) << i;
  }
}

TEST(DecodePngRows, ErrorsAreTheDecoders) {
  const auto good = encode_raw(64, 64, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 4, false);
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto corrupt = good;
  // Inverting one middle byte damages the file while keeping its length.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  for (const auto& bad :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3}, truncated, corrupt}) {
    Status status;
    collect(bad, &status);
    ASSERT_FALSE(status.ok());
    const auto whole = decode_png(bad);
    ASSERT_FALSE(whole.ok());
    // Both paths must fail with identical error text, not just both fail.
    EXPECT_EQ(status.error(), whole.error());
  }
}

TEST(PngSize, ReadsTheHeaderAlone) {
  const auto png = encode_raw(37, 23, SPNG_COLOR_TYPE_TRUECOLOR, 3, true);
  const auto size = png_size(png);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(size->width, 37u);
  EXPECT_EQ(size->height, 23u);
  // A header cut short, or bytes that are no PNG, give the decoder's error.
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + 20);
  for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3}, cut}) {
    const auto r = png_size(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), decode_png(bad).error());
  }
}

}  // namespace
}  // namespace bm::image
