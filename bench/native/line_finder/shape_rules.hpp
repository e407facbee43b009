#pragma once

// The tests that tell a piece drawn as a picture (a filled shape, a logo, a status dot, a solid
// icon, an empty outline) from a glyph.

#include <optional>

#include "line_finder/grey_image.hpp"
#include "line_finder/ink_limits.hpp"
#include "line_finder/line_finder.hpp"

namespace bm::native::system {

// Whether `p` outlines a small filled shape: about as wide as high, at least as high as text and
// not far higher, with a fill (what is not ink in its middle, or where its count takes that, all
// that is not ink within its edge, of one grey) that stands out of the ground around it. A glyph
// that encloses others ("回") has the ground inside; a bubble is wider; a one-glyph bubble with a
// fill that contrasts with the page would count as a badge.
bool is_filled_shape(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image);

// The fill of `p` where it may be a small logo whose glyph fills it and joins its edge (a
// source's letter in a coloured square), or none: about square, from text height to
// kLogoHighTypical times it, what is not ink within its edge is a fill off the ground, and the
// fill runs along all four sides. A bold glyph's stroke cores look the same, so a logo is told
// from text by having no piece of its fill beside it.
std::optional<int> glyph_logo_fill(const Piece& p, const Sizes& s, const InkMap& ink,
                                   const GreyImage& image);

// Whether `p` is a status dot: a plain filled disc or square (an unread mark, a presence dot),
// about as wide as high, lower than a shape and higher than a speck, whose core (a fifth in from
// each side) is all of one grey that stands out of the ground. A glyph, however bold, has ground
// between its strokes; an avatar holds its initial.
bool is_dot(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image);

// Whether `p` is a solid icon (a filled heart, a play triangle): about as wide as high, from
// kSolidLowTenths of typical to kLogoHighTypical times it, its middle third mostly a fill of one
// grey off the ground, with no ground in it. A glyph, however bold, has ground between its
// strokes; a shape holds its glyph.
bool is_solid_icon(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image);

// Whether `p` is an empty outline (a star, a check box, a radio button): about as wide as high,
// about as high as text or higher, with no ink in its middle fifth and the ground's grey there,
// closed in by its ink. Whether it stands apart from text, as an "口" or an "O" among letters
// does not, is judged by the caller.
bool is_empty_outline(const Piece& p, int label, const Sizes& s, const InkMap& ink,
                      const GreyImage& image);

}  // namespace bm::native::system
