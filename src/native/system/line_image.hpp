#pragma once

#include <vector>

#include "native/system/grey_image.hpp"
#include "native/system/line_finder.hpp"

namespace bm::native::system {

// A line as the engine is given it: its box in the frame, and its own image (dark on white,
// enlarged `scale` times).
struct PreparedLine {
  LineBox box;
  GreyImage image;
  int scale = 1;
};

// The lines of a frame prepared for the engine's single-line mode, in reading order.
std::vector<PreparedLine> prepare_lines(const GreyImage& grey, const FrameAnalysis& frame,
                                        bool enlarge_small_text);

// How much to enlarge an image whose text rows are this high before recognition.
int upscale_factor(int text_height);

// Lightens the grey levels between ink and ground by `gamma` (below 1), black and white staying
// as they are. Small text gets this before it is enlarged: its anti-aliased strokes then stay
// apart, which measured on 12 to 14 px screen text read "丙" and "演" right where the plain image
// gave "两" and "省".
void lighten_edges(GreyImage& image, double gamma);

// Small text lightened, then enlarged by `factor`; text that is large enough as it stands.
GreyImage enlarged(GreyImage grey, int factor, double gamma);

}  // namespace bm::native::system
