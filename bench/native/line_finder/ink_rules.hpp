#pragma once

// The rules that tell a frame's pieces of ink that are not text (rules, bars, frames, shapes,
// icons, specks, dots) from its glyphs, for the line finder: the thresholds (ink_limits.hpp), the
// rules a line's pieces are judged by (pill_rules.hpp, line_side_rules.hpp) and the frame-wide
// pass that leaves out the rest.

#include "line_finder/grey_image.hpp"
#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"
#include "line_finder/line_side_rules.hpp"
#include "line_finder/pill_rules.hpp"

namespace bm::native::system {

// Marks the pieces that are not text, each with the rule that left it out: rules, lone vertical
// bars, blobs far taller than text, specks with no text near them, and frames (bubble outlines,
// boxes, scroll bar thumbs) around other ink; then small filled shapes and what they hold
// (letter avatars, badges), lone tall pieces (icons), and the specks of the frame's first or
// last pixel column (a web view's edge), too thin to be a stroke, which would join the lines
// beside them; solid icons of one flat fill (a filled heart); and check marks after text (a
// message's read receipt).
void drop_non_text(InkMap& ink, const GreyImage& image);

}  // namespace bm::native::system
