#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "image/png.hpp"
#include "models/records.hpp"
#include "native/native_backend.hpp"

namespace bm::testing {

// The backend's capture of a region, decoded; empty (with a test failure) when it fails.
inline image::RgbaImage capture_image(native::NativeBackend& backend, const Region& region) {
  auto png = backend.capture_region(region);
  EXPECT_TRUE(png.ok()) << png.error();
  if (!png.ok())
    return {};
  auto img = image::decode_png(*png);
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : image::RgbaImage{};
}

// Pixel (x, y) of an RGBA image as 0xRRGGBBAA.
inline std::uint32_t pixel(const image::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace bm::testing
