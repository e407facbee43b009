#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "models/result.hpp"

namespace bm::image {

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A PNG's size from its header, without decoding its pixels. Errors as decode_png.
Result<ImageSize> png_size(std::span<const std::uint8_t> bytes);

// Decodes any PNG to RGBA8. The error is the decoder's own text.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

// Decodes any PNG to RGBA8 one row at a time, so that no whole-image buffer is needed:
// on_size(width, height) first, then on_row(y, pixels) for y = 0, 1, ... (width * 4 bytes, valid
// during the call). Interlaced images are decoded whole first. Errors as decode_png.
Status decode_png_rows(
    std::span<const std::uint8_t> bytes,
    const std::function<void(std::uint32_t width, std::uint32_t height)>& on_size,
    const std::function<void(std::uint32_t y, std::span<const std::uint8_t> pixels)>& on_row);

// Encodes RGBA8 pixels as PNG. Level 1 without filtering is fast and small for screen text.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, int compression_level = 1,
                                             bool filter = false);

}  // namespace bm::image
