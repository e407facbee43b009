#pragma once

// The pieces beside a line's text that are not text: a bar before it (a one-line quote), a small
// icon before or after it, or before a group of it.

#include <cstddef>
#include <vector>

#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// Whether the first of a line's pieces (sorted by x) is a bar before its text (a one-line quote).
bool is_line_bar(const std::vector<Piece>& pieces, const std::vector<int>& row, const Sizes& s);

// Whether the first (or, with `last`, the last) of a segment's pieces (sorted by x) is a small
// icon beside its text (a pin, a speech bubble): one piece about as wide as high and as high as
// the text, standing farther from it than a space and than the text's own gaps, but no farther
// than a margin. A glyph or a bracket at a line's start stands a glyph's gap or a space from
// the next, a digit is lower than the glyphs beside it.
bool is_side_icon(const std::vector<Piece>& pieces, const std::vector<int>& segment, bool last);

// Whether the last of a segment's pieces (sorted by x) is a chevron at a row's end (a row that
// opens a page): drawn as a ">", narrower than high, lower than text, alone or a space apart from
// the text before it. A ")" is as high as text or higher.
bool is_end_chevron(const std::vector<Piece>& pieces, const std::vector<int>& segment,
                    const InkMap& ink, int width, const Sizes& s);

// Whether the piece at `at` of a segment (sorted by x) is a small icon before a group of text
// (a bubble before its count in a line of counts): at the segment's start or set off from what
// is before it by twice its gap to the group or more, and beside the group as a side icon is.
// The group runs to the next gap as wide as that.
bool is_group_icon(const std::vector<Piece>& pieces, const std::vector<int>& segment,
                   std::size_t at);

}  // namespace bm::native::system
