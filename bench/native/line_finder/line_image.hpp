#pragma once

#include <vector>

#include "line_finder/grey_image.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// A line as the engine is given it: its box in the frame, and its own image (dark on white,
// enlarged `scale` times); for a line of kSmallLatinLineHeight, also its image enlarged for a
// second reading if it reads as Latin text (`latin`).
struct PreparedLine {
  LineBox box;
  GreyImage image;
  int scale = 1;
  GreyImage latin;
};

// The lines of a frame prepared for the engine's single-line mode, in reading order.
std::vector<PreparedLine> prepare_lines(const GreyImage& grey, const FrameAnalysis& frame,
                                        bool enlarge_small_text);

// How much to enlarge an image whose text rows are this high before recognition.
int upscale_factor(int text_height);

// A line of Latin text is as high as a line of CJK text two pixels of font larger (ascenders and
// descenders): a 14 px face makes lines of 16 px, which are not enlarged, and there the engine
// joins "rn" into "m" and "I'" into "T". Such a line is read again enlarged to kLatinLineHeight.
// Measured on drawn lines and on the web targets' frames: enlarged to 22 to 28 px they read
// better than as they are. The 17 px lines of a 15 px face read well as they are; enlarged, one
// misread of the frames was mended and another made.
inline constexpr int kSmallLatinLineHeight = 16;
inline constexpr int kLatinLineHeight = 24;

// How much to enlarge a line of Latin text this high for its second reading; 1 for none.
double latin_upscale_factor(int line_height);

// Lightens the grey levels between ink and ground by `gamma` (below 1), black and white staying
// as they are. Small text gets this before it is enlarged: its anti-aliased strokes then stay
// apart, which measured on 12 to 14 px screen text read "丙" and "演" right where the plain image
// gave "两" and "省".
void lighten_edges(GreyImage& image, double gamma);

// Small text lightened, then enlarged by `factor` (not always a whole number); text that is
// large enough as it stands.
GreyImage enlarged(GreyImage grey, double factor, double gamma);

}  // namespace bm::native::system
