#include "line_finder/ink_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "line_finder/check_mark_rules.hpp"
#include "line_finder/layout_rules.hpp"
#include "line_finder/piece_grid.hpp"
#include "line_finder/shape_rules.hpp"

namespace bm::native::system {

namespace {

bool is_rule(const Piece& p, const Sizes& s) {
  return p.height() <= s.thin && p.width() >= limits::kRuleLength * s.typical;
}

bool is_tall(const Piece& p, const Sizes& s) {
  return p.height() * 10 >= s.typical * limits::kTallTenths;
}

bool is_bar(const Piece& p, const Sizes& s) {
  return p.width() <= std::max(limits::kMinBarWidth, s.typical / 2) && is_tall(p, s);
}

bool is_blob(const Piece& p, const Sizes& s) {
  return p.height() * 2 > limits::kBlobHalves * s.typical;
}

// Whether `q` is text that keeps the speck `p`: a full stop or the dot of an "i" has letters
// beside it.
bool keeps_speck(const Piece& p, const Piece& q, const Sizes& s) {
  const int rows = limits::kSpeckRows * s.typical;
  const int columns = limits::kSpeckColumns * s.typical;
  return q.text() && q.height() > s.thin && q.y0 <= p.y1 + rows && q.y1 >= p.y0 - rows &&
         q.x0 <= p.x1 + columns && q.x1 >= p.x0 - columns;
}

// Whether `p` is drawn as an outline, as a frame is: its ink covers little of its box. Bubbles,
// pills and boxes measured 0.10 to 0.23 of theirs; the glyphs of a bold heading joined into one
// piece, which hold pieces of their strokes, 0.68 and more.
bool is_outline(const Piece& p) {
  return static_cast<std::int64_t>(p.pixels) * 10 <=
         static_cast<std::int64_t>(p.width()) * p.height() * limits::kFrameInkTenths;
}

// Whether the tall piece `p` frames `q`: q's centre inside p's box and q lower than p.
bool frames(const Piece& p, const Piece& q) {
  const int cx = (q.x0 + q.x1) / 2, cy = (q.y0 + q.y1) / 2;
  return &q != &p && cx > p.x0 && cx < p.x1 && cy > p.y0 && cy < p.y1 && q.height() < p.height();
}

// Whether `q` is a peer of the tall piece `p`: of about its height, on its rows and near it, as
// the other glyphs of a large heading are.
bool is_peer(const Piece& p, const Piece& q) {
  const int reach = limits::kIconReach * p.height();
  return &q != &p && q.height() * 10 >= limits::kIconPeerTenths * p.height() && q.y0 <= p.y1 &&
         q.y1 >= p.y0 && q.x0 <= p.x1 + reach && q.x1 >= p.x0 - reach;
}

// Whether the box of `q` lies inside that of `p`.
bool inside(const Piece& p, const Piece& q) {
  return &q != &p && q.x0 > p.x0 && q.x1 < p.x1 && q.y0 > p.y0 && q.y1 < p.y1;
}

// Whether the box of `q` lies on that of `p` (inside it, or one pixel past its edge at most).
bool on_box(const Piece& p, const Piece& q) {
  return &q != &p && q.x0 >= p.x0 - 1 && q.x1 <= p.x1 + 1 && q.y0 >= p.y0 - 1 && q.y1 <= p.y1 + 1;
}

bool is_edge_speck(const Piece& p, int width) {
  return p.width() <= limits::kEdgeSpeckWidth && (p.x0 == 0 || p.x1 == width - 1);
}

}  // namespace

void drop_non_text(InkMap& ink, const GreyImage& image) {
  std::vector<Piece>& pieces = ink.pieces;
  const int width = image.width, height = image.height;
  const Sizes s = sizes_of(pieces);
  for (Piece& p : pieces) {
    if (is_rule(p, s))
      p.dropped = DropRule::kRule;
    else if (is_bar(p, s))
      p.dropped = DropRule::kBar;
    else if (is_blob(p, s))
      p.dropped = DropRule::kBlob;
  }
  drop_background_dots(pieces, s);
  drop_box_ends(pieces, width, height, s);
  // What keeps a speck is never a speck itself, so the order the specks are judged in does not
  // matter.
  const int rows = limits::kSpeckRows * s.typical;
  const int columns = limits::kSpeckColumns * s.typical;
  PieceGrid keepers(width, height, 2 * s.typical);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text() && pieces[i].height() > s.thin)
      keepers.add_box(static_cast<int>(i), pieces[i]);
  }
  for (Piece& p : pieces) {
    if (!p.text() || !is_speck(p, s))
      continue;
    const bool near = keepers.any(p.x0 - columns, p.y0 - rows, p.x1 + columns, p.y1 + rows,
                                  [&](int q) { return keeps_speck(p, pieces[q], s); });
    if (!near)
      p.dropped = DropRule::kSpeck;
  }
  PieceGrid centres(width, height, 2 * s.typical);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    centres.add_centre(static_cast<int>(i), pieces[i]);
  for (Piece& p : pieces) {
    if (!p.text() || !is_tall(p, s) || !is_outline(p))
      continue;
    if (centres.any(p.x0, p.y0, p.x1, p.y1, [&](int q) { return frames(p, pieces[q]); }))
      p.dropped = DropRule::kFrame;
  }
  // Letter avatars and badges: the shape and what it holds are a picture beside the text. A
  // shape holds ink, or is higher than text (an avatar without a letter, a badge whose count
  // touches its edge): a solid glyph at text height is no shape.
  for (Piece& p : pieces) {
    const bool outline = p.text() || p.dropped == DropRule::kBlob || p.dropped == DropRule::kFrame;
    if (!outline)
      continue;
    const auto holds = [&](int q) { return inside(p, pieces[q]); };
    const bool higher = p.height() * 10 >= s.typical * limits::kShapeHigherTenths;
    if ((!higher && !centres.any(p.x0, p.y0, p.x1, p.y1, holds)) ||
        !is_filled_shape(p, s, ink, image))
      continue;
    if (p.text())
      p.dropped = DropRule::kShape;
    centres.any(p.x0, p.y0, p.x1, p.y1, [&](int q) {
      if (holds(q))
        pieces[q].dropped = DropRule::kInShape;
      return false;
    });
  }
  // Small logos whose glyph joins their edge, higher than the text beside them and with no
  // piece of their fill beside them (the glyphs of a bold line share their ink).
  std::vector<std::optional<int>> logo_fill(pieces.size());
  PieceGrid logos(width, height, 2 * s.typical);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text() && (logo_fill[i] = glyph_logo_fill(pieces[i], s, ink, image)))
      logos.add_box(static_cast<int>(i), pieces[i]);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (!logo_fill[i])
      continue;
    const int reach = limits::kIconReach * p.height();
    const auto alike = [&](int q) {
      const Piece& o = pieces[q];
      return &o != &p && o.y0 <= p.y1 && o.y1 >= p.y0 &&
             std::abs(*logo_fill[q] - *logo_fill[i]) < kInkContrast;
    };
    int beside = 0;
    keepers.any(p.x0 - reach, p.y0, p.x1 + reach, p.y1, [&](int q) {
      const Piece& o = pieces[q];
      if (&o != &p && o.text() && o.y0 <= p.y1 && o.y1 >= p.y0)
        beside = std::max(beside, o.height());
      return false;
    });
    if (beside == 0 || p.height() * 10 < beside * limits::kLogoHigherTenths ||
        logos.any(p.x0 - reach, p.y0, p.x1 + reach, p.y1, alike))
      continue;
    p.dropped = DropRule::kShape;
    // A glyph within its edge, not joined to it, is part of the logo.
    centres.any(p.x0, p.y0, p.x1, p.y1, [&](int q) {
      if (inside(p, pieces[q]) && pieces[q].text())
        pieces[q].dropped = DropRule::kInShape;
      return false;
    });
  }
  // An avatar whose edge fades into the ground is found with bits of its rim broken off: specks
  // on its box's edge, which the text beside it would keep (read as "." before a name).
  const int rim = limits::kRimReach;
  for (const Piece& p : pieces) {
    if (p.dropped != DropRule::kShape)
      continue;
    const int reach = rim + s.thin;  // a speck's centre lies within its height of its box
    centres.any(p.x0 - reach, p.y0 - reach, p.x1 + reach, p.y1 + reach, [&](int q) {
      Piece& o = pieces[q];
      if (o.text() && is_speck(o, s) && o.x0 <= p.x1 + rim && o.x1 >= p.x0 - rim &&
          o.y0 <= p.y1 + rim && o.y1 >= p.y0 - rim)
        o.dropped = DropRule::kShapeRim;
      return false;
    });
  }
  // Status dots, and empty outlines that stand apart from text (a star at a row's end, a check
  // box before its label): pictures that the engine reads as "®", "e" or "0".
  for (Piece& p : pieces) {
    if (p.text() && is_dot(p, s, ink, image))
      p.dropped = DropRule::kStatusDot;
  }
  for (Piece& p : pieces) {
    if (p.text() && is_solid_icon(p, s, ink, image))
      p.dropped = DropRule::kSolidIcon;
  }
  const int apart = limits::kOutlineApartHalves * s.typical / 2;
  std::vector<std::size_t> outlines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.text() || !is_empty_outline(p, static_cast<int>(i) + 1, s, ink, image))
      continue;
    const auto beside = [&](int q) {
      const Piece& o = pieces[q];
      return &o != &p && o.text() && o.y0 <= p.y1 && o.y1 >= p.y0 && o.x0 <= p.x1 + apart &&
             o.x1 >= p.x0 - apart;
    };
    if (!keepers.any(p.x0 - apart, p.y0, p.x1 + apart, p.y1, beside))
      outlines.push_back(i);
  }
  for (std::size_t i : outlines) {
    Piece& p = pieces[i];
    p.dropped = DropRule::kOutline;
    // Specks on its box are bits of its edge.
    centres.any(p.x0 - 1, p.y0 - 1, p.x1 + 1, p.y1 + 1, [&](int q) {
      Piece& o = pieces[q];
      if (o.text() && on_box(p, o) && is_speck(o, s))
        o.dropped = DropRule::kOutline;
      return false;
    });
  }
  // Check marks after text, each judged against the nearest glyph before it on its rows.
  const int check_reach = limits::kCheckReachTenths * s.typical / 10;
  std::vector<std::size_t> checks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.text() || is_speck(p, s))
      continue;
    int before = -1;
    keepers.any(p.x0 - check_reach, p.y0, p.x0 - 1, p.y1, [&](int q) {
      const Piece& o = pieces[q];
      if (o.text() && o.x1 < p.x0 && o.x1 >= p.x0 - check_reach && o.y0 <= p.y1 && o.y1 >= p.y0 &&
          (before < 0 || o.x1 > pieces[before].x1))
        before = q;
      return false;
    });
    if (before >= 0 &&
        is_check_mark(p, static_cast<int>(i) + 1, pieces[before], before + 1, ink, image))
      checks.push_back(i);
  }
  for (std::size_t i : checks)
    pieces[i].dropped = DropRule::kCheckMark;
  // A tall piece that frames nothing and has no peer is an icon (a file's beside its name and
  // size), which would join the lines beside it into one.
  const PieceGrid tall = text_grid(pieces, width, height, 2 * s.typical);
  std::vector<std::size_t> icons;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (!p.text() || !is_tall(p, s))
      continue;
    const int reach = limits::kIconReach * p.height();
    if (!tall.any(p.x0 - reach, p.y0, p.x1 + reach, p.y1,
                  [&](int q) { return is_peer(p, pieces[q]); }))
      icons.push_back(i);
  }
  for (std::size_t i : icons)
    pieces[i].dropped = DropRule::kIcon;
  for (Piece& p : pieces) {
    if (p.text() && is_edge_speck(p, width))
      p.dropped = DropRule::kEdgeColumn;
  }
  drop_fading_scroll_bar(pieces, width, s);
}

}  // namespace bm::native::system
