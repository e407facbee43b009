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
// large image never has to be held whole: each pair of rows is added into the few output rows it
// feeds, and the columns are reduced at the end. Fixed-point weights in exact integer arithmetic:
// the same pixels always give the same result, and a uniform image stays uniform.
class TriangleResizer {
 public:
  TriangleResizer(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                  std::uint32_t out_height, Simd simd = Simd::kAuto);

  // Row y of the input (in_width grey values); rows must come in order 0, 1, ...
  void add_row(std::uint32_t y, const std::uint8_t* grey);

  // A buffer of in_width values for row y that add_row may be given without a copy.
  std::uint8_t* row_buffer(std::uint32_t y) { return rows_[y & 1].data(); }

  // The resized image, once every input row was added.
  const GreyImage& result() const { return out_; }

  // Ready for another image of the same size; the weights are kept.
  void reset();

  std::uint32_t in_width() const { return in_width_; }
  std::uint32_t in_height() const { return in_height_; }

  // Weights of one pair of input rows for one output row.
  struct RowPair {
    std::uint32_t out_row;  // its accumulator slot
    std::int32_t weights;   // low 16 bits: the first row's weight, high 16 bits: the second's
  };

 private:
  struct Taps {
    std::uint32_t first = 0;
    std::vector<std::int16_t> weights;  // in 1/16384, padded with zeros to a multiple of 16
  };
  struct RowWeight {
    std::uint32_t out_row;
    std::int32_t weight;
  };
  static std::vector<Taps> taps(std::uint32_t in, std::uint32_t out);
  void add_pair(std::uint32_t first_row, bool has_second);
  std::vector<RowPair> merge_pair(std::uint32_t first_row, bool has_second) const;
  void finish(std::uint32_t out_row);

  void (*vertical_)(const std::uint8_t*, const std::uint8_t*, std::size_t, const RowPair*,
                    std::size_t, std::int32_t*, std::size_t);
  std::uint32_t in_width_ = 0;
  std::uint32_t in_height_ = 0;
  std::uint32_t out_width_ = 0;
  std::uint32_t out_height_ = 0;
  std::size_t stride_ = 0;  // padded row length of the buffers and accumulators
  std::vector<Taps> cols_;
  std::vector<RowWeight> row_weight_;   // grouped by input row, by output row within
  std::vector<std::size_t> row_start_;  // row y: row_weight_[row_start_[y] .. row_start_[y + 1])
  std::vector<std::uint8_t> rows_[2];   // the current pair of input rows, zero-padded
  std::vector<std::uint8_t> zero_;
  std::vector<std::uint32_t> last_row_;  // output row o is complete after input row last_row_[o]
  std::vector<RowPair> pairs_;           // per pair of input rows, from pair_start_
  std::vector<std::size_t> pair_start_;
  std::uint32_t slots_ = 1;        // open output rows, kept in acc_ at row o % slots_
  std::vector<std::int32_t> acc_;  // column sums of the open output rows, in 1/16384
  std::uint32_t next_final_ = 0;
  GreyImage out_;
};

GreyImage resize_triangle(const GreyImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace bm::text
