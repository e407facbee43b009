#pragma once

#include <string>
#include <vector>

#include "image/png.hpp"
#include "models/records.hpp"

namespace bm::testing {

struct RenderedLine {
  std::string text;
  BBox ink;  // the line's ink in pixels of the image
};

struct RenderedText {
  image::RgbaImage image;
  std::vector<RenderedLine> lines;
};

// Draws one line per text in Noto Sans CJK SC at the given pixel size, dark on light (or light on
// dark), each line `gap` pixels below the last; the image is `width` wide and just high enough,
// with `margin` pixels around. `top` shifts all lines up (negative cuts the first line).
RenderedText render_lines(const std::vector<std::string>& texts, double font_px, int width,
                          int gap = 8, int margin = 12, bool dark = false, int shift = 0,
                          int height = 0);

// Code-point edit distance between two texts after removing white space: 1 - distance/length.
double character_accuracy(const std::string& expected, const std::string& actual);

}  // namespace bm::testing
