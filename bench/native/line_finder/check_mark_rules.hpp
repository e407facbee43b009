#pragma once

// The test that tells a check mark after text (a message's read receipt) from a glyph, by the
// shape of its strokes.

#include "line_finder/grey_image.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// Whether the piece `p` (labelled `own`) is a check mark after the glyph `before` (a message's
// read receipt after its time): drawn as one, lower than that glyph, its top lower and its
// bottom on the glyph's. A "√" is as high as the glyphs beside it or higher.
bool is_check_mark(const Piece& p, int own, const Piece& before, int before_own, const InkMap& ink,
                   const GreyImage& image);

}  // namespace bm::native::system
