#pragma once

#include <vector>

#include "recognition/frame.hpp"
#include "recognition/line_reader.hpp"
#include "recognition/settings.hpp"
#include "recognition/text_detector.hpp"

namespace bm::recognition {

// What the recogniser read in one detected box.
struct BoxReading {
  TextBox box;
  std::vector<ReadCharacter> characters;  // x in px of the frame
};

// The lines of a frame from its boxes' readings, top to bottom: spaces put where the ink has a
// word's gap between Latin characters, pictures left out (a line too short and unsure to be
// text, an unsure character standing apart at a line's end), lines cut by the frame's top or
// bottom edge made unsure.
std::vector<RecognizedLine> assemble_lines(const std::vector<BoxReading>& readings,
                                           const GreyFrame& frame, const Settings& settings);

// The gaps in a box's ink, as [start, end) px of the frame, left to right.
struct Gap {
  int start = 0;
  int end = 0;
};
std::vector<Gap> ink_gaps(const GreyFrame& frame, const Box& box, const Settings& settings = {});

}  // namespace bm::recognition
