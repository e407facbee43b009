#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/png.hpp"
#include "text/simd.hpp"

namespace bm::text {

// 8-bit luma, rows top to bottom, no padding.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height
  bool operator==(const GreyImage&) const = default;
};

// BT.709 luma (0.2126 R + 0.7152 G + 0.0722 B) of n RGBA pixels, rounded; alpha is dropped.
void grey_row(const std::uint8_t* rgba, std::uint8_t* grey, std::size_t n, Simd simd = Simd::kAuto);

GreyImage to_grey(const image::RgbaImage& rgba);

// Resizing to an exact size with a triangle (linear) filter whose support widens with the
// reduction; the aspect ratio is not kept. Rows are fed top to bottom, one at a time, so that a
// large image never has to be held whole. Fixed-point weights: the same pixels always give the
// same result, and a uniform image stays uniform.
class TriangleResizer {
 public:
  TriangleResizer(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                  std::uint32_t out_height, Simd simd = Simd::kAuto);

  // Row y of the input (in_width grey values); rows must come in order 0, 1, ...
  void add_row(std::uint32_t y, const std::uint8_t* grey);

  // A buffer of in_width values that add_row may be given without a copy.
  std::uint8_t* row_buffer() { return padded_.data(); }

  // The resized image, once every input row was added.
  GreyImage result() const;

 private:
  struct Taps {
    std::uint32_t first = 0;
    std::vector<std::int16_t> weights;  // in 1/16384, padded with zeros to a multiple of 16
  };
  static std::vector<Taps> taps(std::uint32_t in, std::uint32_t out);

  std::int32_t (*dot_)(const std::uint8_t*, const std::int16_t*, std::size_t);
  std::uint32_t in_width_;
  std::uint32_t out_width_;
  std::uint32_t out_height_;
  struct RowWeight {
    std::uint32_t out_row;
    std::int32_t weight;
  };
  std::vector<Taps> cols_;
  std::vector<RowWeight> row_weight_;  // grouped by input row
  std::vector<std::size_t>
      row_start_;                     // input row y: row_weight_[row_start_[y] .. row_start_[y+1])
  std::vector<std::uint8_t> padded_;  // the current row with room for the padded taps
  std::vector<std::int32_t> horizontal_;  // the current row reduced to out_width values
  std::vector<std::int64_t> acc_;         // out_height * out_width, in 1/2^28
};

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace bm::text
