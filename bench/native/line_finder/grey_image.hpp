#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bm::native::system {

// Grey pixels, one byte each, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Dark text on a light ground, as the recogniser reads best: RGBA (premultiplied) composed over
// white, BT.709 luma, inverted when the ground is dark.
GreyImage prepare_grey(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace bm::native::system
