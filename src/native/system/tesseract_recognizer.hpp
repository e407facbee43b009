#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/system/system.hpp"

namespace bm::native::system {

// Finds the text lines of an encoded image.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual Recognition recognize(std::span<const std::uint8_t> encoded_image) = 0;
};

// Tesseract 5 with "chi_sim+eng", one observation per text line. The library is loaded on first
// use (with OpenMP limited to one thread); each thread keeps an engine of its own, created on
// first use, so the models load once per thread and calls on two threads never share one.
class TesseractRecognizer : public TextRecognizer {
 public:
  Recognition recognize(std::span<const std::uint8_t> encoded_image) override;
};

// Grey pixels, one byte each, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Dark text on a light ground, as the recogniser reads best: RGBA (premultiplied) composed over
// white, BT.709 luma, inverted when the ground is dark.
GreyImage prepare_grey(std::span<const std::uint8_t> rgba, int width, int height);

// The typical height in pixels of the text rows (bands of rows holding ink), 0 when none.
int estimate_text_height(const GreyImage& image);

// How much to enlarge an image whose text rows are this high before recognition.
int upscale_factor(int text_height);

// Removes the spaces the recogniser puts between two CJK characters.
std::string remove_cjk_spaces(const std::string& text);

}  // namespace bm::native::system
