#pragma once

// The filled pills whose text is read inverted (tags), and the filled shapes that float over a
// row and cut it (a sticky date pill over a message).

#include <optional>
#include <vector>

#include "line_finder/grey_image.hpp"
#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// A filled pill with text lighter than its fill (a tag), or none.
std::optional<Pill> pill_of(const Piece& p, const Sizes& s, const InkMap& ink,
                            const GreyImage& image);

// Whether a filled shape floats over a row's pieces (a sticky date pill over a message): a light
// piece of the row, in no pill of its own, whose nearest outline around it is one piece with the
// outline around dark text of the row on another ground (the shape crosses the edge of the bubble
// under it). A mention's or a tag's fill within a bubble is an outline of its own; white text and
// a dark emoji on one coloured bubble share its ground.
bool under_floating_shape(const std::vector<Piece>& pieces, const std::vector<int>& row,
                          const std::vector<Pill>& pills, const InkMap& ink,
                          const GreyImage& image);

}  // namespace bm::native::system
