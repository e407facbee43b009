/*
 * Wraps libspng to read a PNG's header size, decode a PNG to 8-bit RGBA either whole or row by
 * row, and encode RGBA pixels to PNG in memory. Each function creates its own spng context, owned
 * by a unique_ptr, so the context is freed on every return path. libspng error codes become error
 * text through spng_error. Decoding reads from the caller's byte span and rejects widths or
 * heights above 32768.
 */
#include "image/png.hpp"

#include <spng.h>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace bm::image {

namespace {

// Lets Ctx free the context however the function returns, including early error returns.
struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

// Turns a libspng error code into an Error that carries the library's own message.
Error spng_error(int err) {
  return make_error(spng_strerror(err));
}

}  // namespace

Result<ImageSize> png_size(std::span<const std::uint8_t> bytes) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx)
    return make_error("out of memory");
  // Caps width and height at 32768 each, so spng_get_ihdr fails on any header claiming more.
  spng_set_image_limits(ctx.get(), 1u << 15, 1u << 15);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
    return spng_error(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr))
    return spng_error(err);
  return ImageSize{ihdr.width, ihdr.height};
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx)
    return make_error("out of memory");
  // Screens are at most a few tens of thousands of pixels across.
  spng_set_image_limits(ctx.get(), 1u << 15, 1u << 15);
  // Checksum mismatches in both critical and ancillary chunks are ignored and their data is used,
  // rather than stopping the decode.
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
    return spng_error(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr))
    return spng_error(err);
  size_t size = 0;
  // For RGBA8 this is width * height * 4, e.g. 100 x 50 gives 20000 bytes, which sizes the pixel
  // buffer below.
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return spng_error(err);
  RgbaImage img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.pixels.resize(size);
  if (int err =
          spng_decode_image(ctx.get(), img.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return spng_error(err);
  }
  return img;
}

Status decode_png_rows(
    std::span<const std::uint8_t> bytes,
    const std::function<void(std::uint32_t width, std::uint32_t height)>& on_size,
    const std::function<void(std::uint32_t y, std::span<const std::uint8_t> pixels)>& on_row) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx)
    return make_error("out of memory");
  spng_set_image_limits(ctx.get(), 1u << 15, 1u << 15);
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  if (int err = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()))
    return spng_error(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr))
    return spng_error(err);
  // Progressive decoding of an interlaced image yields rows in pass order rather than top to
  // bottom, so the bytes are decoded again whole with a fresh context and sliced into rows.
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    auto img = decode_png(bytes);
    if (!img)
      return make_error(img.error());
    on_size(img->width, img->height);
    // Row y starts at y * row_bytes: a width of 10 gives 40 bytes per row, so row 3 starts at
    // offset 120.
    const std::size_t row_bytes = std::size_t{img->width} * 4;
    for (std::uint32_t y = 0; y < img->height; ++y)
      on_row(y, std::span<const std::uint8_t>(img->pixels.data() + y * row_bytes, row_bytes));
    return {};
  }
  size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return spng_error(err);
  // With SPNG_DECODE_PROGRESSIVE and no buffer, this only starts the decoder; each row then comes
  // from spng_decode_row.
  if (int err = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                                  SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return spng_error(err);
  }
  const std::size_t row_bytes = std::size_t{ihdr.width} * 4;
  // One buffer is reused for every row, so the span given to on_row is overwritten by the next
  // row.
  std::vector<std::uint8_t> row(row_bytes);
  // On an error some rows may have been handed over already: the caller drops what it built.
  on_size(ihdr.width, ihdr.height);
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    int err = spng_decode_row(ctx.get(), row.data(), row.size());
    // libspng may report SPNG_EOI when it returns the last row; that code is accepted only at the
    // last row, e.g. y == 2 when the height is 3.
    if (err != 0 && !(err == SPNG_EOI && y + 1 == ihdr.height))
      return spng_error(err);
    on_row(y, row);
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, int compression_level,
                                             bool filter) {
  if (image.width == 0 || image.height == 0)
    return make_error("image has no pixels");
  // The cast makes the product be computed in size_t; a 2 x 3 image needs exactly 24 bytes.
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return make_error("pixel buffer does not match the image size");
  }
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx)
    return make_error("out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, compression_level);
  if (!filter)
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  // 8-bit truecolor with alpha matches the RGBA8 layout, so the pixels go to the encoder
  // unchanged.
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int err = spng_set_ihdr(ctx.get(), &ihdr))
    return spng_error(err);
  if (int err = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                                  SPNG_ENCODE_FINALIZE)) {
    return spng_error(err);
  }
  size_t len = 0;
  int err = 0;
  // The returned buffer belongs to the caller, which is why it is copied into a vector and then
  // freed.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf)
    return spng_error(err);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

}  // namespace bm::image
