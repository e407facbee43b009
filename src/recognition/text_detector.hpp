#pragma once

#include <vector>

#include "recognition/frame.hpp"
#include "recognition/onnx_model.hpp"
#include "recognition/settings.hpp"

namespace bm::recognition {

// The detector's output: per pixel, how likely it lies inside a line's text (the line shrunk).
struct ProbabilityMap {
  int width = 0;
  int height = 0;
  std::vector<float> values;
};

struct TextBox {
  Box box;          // the line, grown from its core and clipped to the frame
  Box core;         // the pixels above the text probability
  float score = 0;  // mean probability over the core
};

// The detector's input for a frame: padded with the ground to multiples of 32, normalised as
// the model was trained (an RGB image, the grey in every channel).
Tensor detector_input(const GreyFrame& frame);

// The boxes of the lines in a probability map (differentiable binarisation's post-processing,
// for upright lines): regions above the text probability, kept when sure enough on average,
// grown by their area * unclip / perimeter; clipped to width x height. Top to bottom.
std::vector<TextBox> find_text_boxes(const ProbabilityMap& map, int width, int height,
                                     const Settings& settings);

// Runs the detector model on a frame.
Result<std::vector<TextBox>> detect_text(OnnxModel& model, const GreyFrame& frame,
                                         const Settings& settings);

}  // namespace bm::recognition
