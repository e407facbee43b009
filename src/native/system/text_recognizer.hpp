#pragma once

#include <cstdint>
#include <span>

#include "native/system/system.hpp"

namespace bm::native::system {

// Finds the text lines of an encoded image.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual Recognition recognize(std::span<const std::uint8_t> encoded_image) = 0;
};

}  // namespace bm::native::system
