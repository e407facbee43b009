#pragma once

#include <cstdint>
#include <vector>

#include "image/png.hpp"

namespace bm::text {

// 8-bit luma, rows top to bottom, no padding.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height
  bool operator==(const GreyImage&) const = default;
};

// BT.709 luma (0.2126 R + 0.7152 G + 0.0722 B), rounded; alpha is dropped.
GreyImage to_grey(const image::RgbaImage& rgba);

// Resized to exactly width x height with a triangle (linear) filter whose support widens with
// the reduction, aspect ratio not kept.
GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace bm::text
