#pragma once

#include <cstdint>
#include <span>

#include "recognition/frame.hpp"

namespace bm::recognition {

// Dark text on a light ground, as both models read best: RGBA (premultiplied) composed over
// white, BT.709 luma, inverted when the ground is dark.
GreyFrame grey_of_rgba(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace bm::recognition
