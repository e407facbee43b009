#pragma once

// The rules that judge pieces together by how they lie on the frame: a dotted background's grid,
// the ends of a box's two rules, the parts of a fading scroll bar.

#include <vector>

#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// A dotted background: specks of one size on a regular grid, each with a like speck one step to
// its side and one step above or below. Text near them would keep them, and rows of them would
// become lines; a full stop, the dot of an "i" or an ellipsis stands on no such grid.
void drop_background_dots(std::vector<Piece>& pieces, const Sizes& s);

// A box drawn with a faint border (a search field, a button) is found as its two rules, top and
// bottom, ending within a few pixels of each other; its round ends, faint in parts, as pieces of
// their own that the engine reads as ")" or "2". Ink between the two rules' rows and wholly
// beyond their ends, within half the box's height, is such an end.
void drop_box_ends(std::vector<Piece>& pieces, int width, int height, const Sizes& s);

// An overlay scroll bar that fades in or out stands out of the ground only in parts: short
// narrow pieces, each too low to be a bar, that would join the lines beside them. Narrow ink near
// the right side, in a column that no other ink crosses, reaching together as high as a bar, is
// such a bar, whatever part of it is still seen.
void drop_fading_scroll_bar(std::vector<Piece>& pieces, int width, const Sizes& s);

}  // namespace bm::native::system
