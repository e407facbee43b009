#pragma once

#include <string>
#include <vector>

#include "recognition/frame.hpp"
#include "recognition/onnx_model.hpp"
#include "recognition/settings.hpp"

namespace bm::recognition {

// The recogniser's characters: the blank first, then the model's list, then the space.
struct CharacterSet {
  std::vector<std::string> characters;
};

Result<CharacterSet> load_characters(const std::string& path);

// One character read: its text, how sure, and where its column lies (px across the line image
// from its left edge); and the likeliest other character at its steps, with its probability.
struct ReadCharacter {
  std::string text;
  float confidence = 0;
  double x = 0;
  std::string other;
  float other_confidence = 0;
};

// Greedy decoding of connectionist temporal classification: per step the likeliest class,
// repeats joined, blanks dropped; per character, the likeliest other one over its steps.
// `probabilities` holds steps x classes values; a step is `step_width` px of the line image wide.
std::vector<ReadCharacter> decode_ctc(const float* probabilities, int steps, int classes,
                                      const CharacterSet& characters, double step_width);

// The recogniser's input height in px.
inline constexpr int kLineHeight = 48;

// Reads the lines of a frame inside the boxes given; for each, its characters with x in px of
// the frame. Lines of similar width share one run; `workers` threads make the runs side by side
// (the model's run may be called from several threads).
Result<std::vector<std::vector<ReadCharacter>>> read_lines(OnnxModel& model,
                                                           const CharacterSet& characters,
                                                           const GreyFrame& frame,
                                                           const std::vector<Box>& boxes,
                                                           const Settings& settings, int workers);

// The part of a frame inside a box, scaled to `height` px high (bilinear when enlarging, the
// mean over each pixel's footprint when shrinking); width rounded up.
GreyFrame scaled_crop(const GreyFrame& frame, const Box& box, int height);

}  // namespace bm::recognition
