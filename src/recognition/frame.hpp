#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bm::recognition {

// Grey pixels, one byte each, rows top to bottom: dark text on a light ground. `inverted`: the
// image was mostly dark (a dark theme) and its grey turned over.
struct GreyFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  bool inverted = false;
};

// A rectangle in pixels of a frame, origin top-left.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

// One line read: its text, how sure the recogniser is of it (0..1) and where it lies.
struct RecognizedLine {
  std::string text;
  float confidence = 0;
  Box box;
  bool operator==(const RecognizedLine&) const = default;
};

}  // namespace bm::recognition
