#pragma once

#include <cstdint>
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

// Decodes any PNG to RGBA8. The error is the decoder's own text.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

// Encodes RGBA8 pixels as PNG. Level 1 without filtering is fast and small for screen text.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image, int compression_level = 1,
                                             bool filter = false);

}  // namespace bm::image
