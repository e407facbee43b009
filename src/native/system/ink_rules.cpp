#include "native/system/ink_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace bm::native::system {

int median_of(std::vector<int> v) {
  if (v.empty())
    return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

Sizes sizes_of(const std::vector<Piece>& pieces) {
  std::vector<int> heights;
  for (const Piece& p : pieces) {
    if (p.height() >= limits::kCountedHeight)
      heights.push_back(p.height());
  }
  Sizes s;
  s.typical = std::max(limits::kMinTypical, median_of(heights));
  s.thin = std::max(limits::kMinThin, s.typical / 3);
  return s;
}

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

// The median of `count` values counted in `hist`.
int median_of(const std::array<int, 256>& hist, int count) {
  for (int v = 0, seen = 0; v < 256; ++v) {
    seen += hist[v];
    if (seen * 2 >= count)
      return v;
  }
  return 255;
}

// The grey of what is not ink in the box x0..x1, y0..y1: the count, the median, the extremes.
struct Greys {
  int count = 0, median = 255, lightest = 0, darkest = 255;
};

Greys greys_within(int x0, int y0, int x1, int y1, const InkMap& ink, const GreyImage& image,
                   bool all = false) {
  std::array<int, 256> hist{};
  Greys g;
  for (int y = std::max(0, y0); y <= std::min(image.height - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(image.width - 1, x1); ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (ink.label[i] != 0 && !all)
        continue;
      const int v = image.pixels[i];
      ++hist[v];
      ++g.count;
      g.lightest = std::max(g.lightest, v);
      g.darkest = std::min(g.darkest, v);
    }
  }
  g.median = median_of(hist, g.count);
  return g;
}

// The ground around the box of `p`: the median grey of what is not ink in a ring of
// kShapeRing pixels, or -1 where there is none.
int ground_around(const Piece& p, const InkMap& ink, const GreyImage& image) {
  std::array<int, 256> around{};
  int count = 0;
  const int r = limits::kShapeRing;
  for (int y = std::max(0, p.y0 - r); y <= std::min(image.height - 1, p.y1 + r); ++y) {
    for (int x = std::max(0, p.x0 - r); x <= std::min(image.width - 1, p.x1 + r); ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if ((x < p.x0 || x > p.x1 || y < p.y0 || y > p.y1) && ink.label[i] == 0) {
        ++around[image.pixels[i]];
        ++count;
      }
    }
  }
  return count > 0 ? median_of(around, count) : -1;
}

bool about_square(const Piece& p) {
  const int lo = std::min(p.width(), p.height()), hi = std::max(p.width(), p.height());
  return hi * 10 <= lo * limits::kShapeAspectTenths;
}

// The grey of what is not ink in `p`'s box inset by `inset_x`, `inset_y`, where that is at
// least a `share`-th of the inset box (0: any share) and at least `least` pixels.
std::optional<Greys> fill_within(const Piece& p, int inset_x, int inset_y, int share, int least,
                                 const InkMap& ink, const GreyImage& image) {
  const int x0 = p.x0 + inset_x, x1 = p.x1 - inset_x;
  const int y0 = p.y0 + inset_y, y1 = p.y1 - inset_y;
  if (x1 < x0 || y1 < y0)
    return std::nullopt;
  const Greys g = greys_within(x0, y0, x1, y1, ink, image);
  if (g.count < std::max(1, least) ||
      (share > 0 && g.count * share < (x1 - x0 + 1) * (y1 - y0 + 1)))
    return std::nullopt;
  return g;
}

// Whether the middle halves of the four sides of `p`'s box, one pixel in, are of the `fill`
// grey, kSideFillQuarters of them or more.
bool sides_filled(const Piece& p, int fill, const GreyImage& image) {
  int count = 0, of = 0;
  const auto at = [&](int x, int y) {
    ++of;
    if (std::abs(image.pixels[static_cast<std::size_t>(y) * image.width + x] - fill) < kInkContrast)
      ++count;
  };
  for (int x = p.x0 + p.width() / 4; x <= p.x1 - p.width() / 4; ++x) {
    at(x, p.y0 + 1);
    at(x, p.y1 - 1);
  }
  for (int y = p.y0 + p.height() / 4; y <= p.y1 - p.height() / 4; ++y) {
    at(p.x0 + 1, y);
    at(p.x1 - 1, y);
  }
  return of > 0 && count * 4 >= of * limits::kSideFillQuarters;
}

// Whether `p` outlines a small filled shape: about as wide as high, at least as high as text and
// not far higher, with a fill (what is not ink in its middle) that stands out of the ground
// around it. A glyph that encloses others ("回") has the ground inside; a bubble is wider; a
// one-glyph bubble with a fill that contrasts with the page would count as a badge.
bool is_filled_shape(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() < s.typical ||
      p.height() > limits::kShapeMaxTypical * s.typical)
    return false;
  const std::optional<Greys> fill =
      fill_within(p, p.width() / 4, p.height() / 4, limits::kShapeFillShare, 1, ink, image);
  const int ground = ground_around(p, ink, image);
  return fill && ground >= 0 && std::abs(fill->median - ground) >= kInkContrast;
}

// The fill of `p` where it may be a small logo whose glyph fills it and joins its edge (a
// source's letter in a coloured square), or none: about square, from text height to
// kLogoHighTypical times it, what is not ink within its edge is a fill off the ground, and the
// fill runs along all four sides. A bold glyph's stroke cores look the same, so a logo is told
// from text by having no piece of its fill beside it.
std::optional<int> glyph_logo_fill(const Piece& p, const Sizes& s, const InkMap& ink,
                                   const GreyImage& image) {
  if (!about_square(p) || p.height() < s.typical ||
      p.height() > s.typical * limits::kLogoHighTypical)
    return std::nullopt;
  const std::optional<Greys> fill =
      fill_within(p, limits::kShapeEdgeInset, limits::kShapeEdgeInset, 0, s.thin, ink, image);
  const int ground = ground_around(p, ink, image);
  if (!fill || ground < 0 || std::abs(fill->median - ground) < kInkContrast ||
      !sides_filled(p, fill->median, image))
    return std::nullopt;
  return fill->median;
}

// Whether `p` is a status dot: a plain filled disc or square (an unread mark, a presence dot),
// about as wide as high, lower than a shape and higher than a speck, whose core (a fifth in from
// each side) is all of one grey that stands out of the ground. A glyph, however bold, has ground
// between its strokes; an avatar holds its initial.
bool is_dot(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kDotLowTenths * s.typical ||
      p.height() * 10 >= limits::kShapeHigherTenths * s.typical)
    return false;
  const int dx = std::max(1, p.width() / 5), dy = std::max(1, p.height() / 5);
  const Greys core = greys_within(p.x0 + dx, p.y0 + dy, p.x1 - dx, p.y1 - dy, ink, image, true);
  const int ground = ground_around(p, ink, image);
  return ground >= 0 && core.lightest - core.darkest < kInkContrast &&
         (core.lightest + kInkContrast <= ground || core.darkest >= ground + kInkContrast);
}

// Whether `p` is a solid icon (a filled heart, a play triangle): about as wide as high, from
// kSolidLowTenths of typical to kLogoHighTypical times it, its middle third mostly a fill of one
// grey off the ground, with no ground in it. A glyph, however bold, has ground between its
// strokes; a shape holds its glyph.
bool is_solid_icon(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kSolidLowTenths * s.typical ||
      p.height() > limits::kLogoHighTypical * s.typical)
    return false;
  const std::optional<Greys> fill =
      fill_within(p, p.width() / 3, p.height() / 3, limits::kSolidFillShare, 1, ink, image);
  const int ground = ground_around(p, ink, image);
  return fill && ground >= 0 && fill->lightest - fill->darkest < kInkContrast &&
         std::abs(fill->median - ground) >= kInkContrast;
}

// Whether the ground in the middle of the box of `p` is closed in by its ink (labelled `own`):
// what is not that ink, reached from the middle, never reaches the box's edge (as between the
// "1" and the "7" of a joined "17" it does).
bool closes_middle(const Piece& p, int own, const InkMap& ink, int width) {
  const int w = p.width(), h = p.height();
  std::vector<bool> seen(static_cast<std::size_t>(w) * h, false);
  std::vector<std::pair<int, int>> todo = {{w / 2, h / 2}};
  seen[static_cast<std::size_t>(h / 2) * w + w / 2] = true;
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
      return false;
    for (const auto& [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
      const std::size_t at = static_cast<std::size_t>(ny) * w + nx;
      const int label = ink.label[static_cast<std::size_t>(p.y0 + ny) * width + p.x0 + nx];
      if (seen[at] || label == own)
        continue;
      seen[at] = true;
      todo.push_back({nx, ny});
    }
  }
  return true;
}

// Whether `p` is an empty outline (a star, a check box, a radio button): about as wide as high,
// about as high as text or higher, with no ink in its middle fifth and the ground's grey there,
// closed in by its ink. Whether it stands apart from text, as an "口" or an "O" among letters
// does not, is judged by the caller.
bool is_empty_outline(const Piece& p, int label, const Sizes& s, const InkMap& ink,
                      const GreyImage& image) {
  if (!about_square(p) || p.height() * 10 < limits::kOutlineLowTenths * s.typical ||
      p.height() > limits::kOutlineHighTypical * s.typical)
    return false;
  const int dx = p.width() * 2 / 5, dy = p.height() * 2 / 5;
  const int mx0 = p.x0 + dx, mx1 = p.x1 - dx, my0 = p.y0 + dy, my1 = p.y1 - dy;
  const Greys middle = greys_within(mx0, my0, mx1, my1, ink, image);
  if (middle.count == 0 || middle.count < (mx1 - mx0 + 1) * (my1 - my0 + 1))
    return false;
  const int ground = ground_around(p, ink, image);
  return ground >= 0 && std::abs(middle.median - ground) < kInkContrast &&
         closes_middle(p, label, ink, image.width);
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

// The strokes of a piece: its pixels (labelled `own`) at least half as far from the ground
// around it as its farthest, without the faint edges that the ink map reaches over; their box,
// and for each pixel of the piece's box whether it is one.
struct Strokes {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  int box_x0 = 0, box_y0 = 0, box_width = 0;
  std::vector<bool> ink;
  int height() const { return y1 - y0 + 1; }
  int width() const { return x1 - x0 + 1; }
  bool at(int x, int y) const {
    return ink[static_cast<std::size_t>(y - box_y0) * box_width + (x - box_x0)];
  }
};

Strokes strokes_of(const Piece& p, int own, const InkMap& ink, const GreyImage& image) {
  Strokes st{p.x1, p.y1, p.x0 - 1, p.y0 - 1, p.x0, p.y0, p.width(), {}};
  const int ground = ground_around(p, ink, image);
  if (ground < 0)
    return st;
  const auto index = [&](int x, int y) { return static_cast<std::size_t>(y) * image.width + x; };
  const auto off = [&](int x, int y) { return std::abs(image.pixels[index(x, y)] - ground); };
  int far = 0;
  for (int y = p.y0; y <= p.y1; ++y) {
    for (int x = p.x0; x <= p.x1; ++x) {
      if (ink.label[index(x, y)] == own)
        far = std::max(far, off(x, y));
    }
  }
  st.ink.assign(static_cast<std::size_t>(p.width()) * p.height(), false);
  for (int y = p.y0; y <= p.y1; ++y) {
    for (int x = p.x0; x <= p.x1; ++x) {
      if (ink.label[index(x, y)] != own || off(x, y) * 2 < far)
        continue;
      st.ink[static_cast<std::size_t>(y - p.y0) * p.width() + (x - p.x0)] = true;
      st.x0 = std::min(st.x0, x);
      st.x1 = std::max(st.x1, x);
      st.y0 = std::min(st.y0, y);
      st.y1 = std::max(st.y1, y);
    }
  }
  return st;
}

// Whether the strokes `st` are drawn as a check mark (one, or two that overlap): wider than
// high, with no ink in the left of their top fifth (the long arm's tip is at the right), none
// in the top of their left fifth (the short arm starts at mid-height), the ink of the bottom
// row (the vertex) left of the middle, and no run along a row as long as a horizontal stroke.
// A "v", a "w" or a "V" has a tip at its top left; the vertex of a "v" is at its middle.
bool is_check_shape(const Strokes& st) {
  const int w = st.width(), h = st.height();
  if (w <= 0 || w < h)
    return false;
  const int top_rows = std::max(1, h / 5), arm_columns = std::max(1, w / 5);
  int foot = 0, feet = 0;
  for (int y = st.y0; y <= st.y1; ++y) {
    int run = 0;
    for (int x = st.x0; x <= st.x1; ++x) {
      if (!st.at(x, y)) {
        run = 0;
        continue;
      }
      if (y < st.y0 + top_rows && (x - st.x0) * 100 < limits::kCheckTopPercent * w)
        return false;
      if (x < st.x0 + arm_columns && (y - st.y0) * 100 < limits::kCheckArmPercent * h)
        return false;
      if (++run * 100 > limits::kCheckRunPercent * h)
        return false;
      if (y == st.y1) {
        foot += x - st.x0;
        ++feet;
      }
    }
  }
  return feet > 0 && foot * 100 <= limits::kCheckFootPercent * w * feet;
}

// Whether the piece `p` (labelled `own`) is a check mark after the glyph `before` (a message's
// read receipt after its time): drawn as one, lower than that glyph, its top lower and its
// bottom on the glyph's. A "√" is as high as the glyphs beside it or higher.
bool is_check_mark(const Piece& p, int own, const Piece& before, int before_own, const InkMap& ink,
                   const GreyImage& image) {
  const Strokes mark = strokes_of(p, own, ink, image);
  const Strokes glyph = strokes_of(before, before_own, ink, image);
  if (mark.width() <= 0 || glyph.width() <= 0)
    return false;
  const int base = std::max(1, glyph.height() * limits::kCheckBaseEighths / 8);
  return mark.height() < glyph.height() && mark.y0 > glyph.y0 &&
         std::abs(mark.y1 - glyph.y1) <= base && is_check_shape(mark);
}

// The ground around a piece (labelled `own`) and whether the piece is lighter than it (light
// text on a dark fill); a ground of -1 where there is none.
struct Polarity {
  int ground = -1;
  bool light = false;
};

Polarity polarity_of(const Piece& p, int own, const InkMap& ink, const GreyImage& image) {
  Polarity out{ground_around(p, ink, image), false};
  if (out.ground < 0)
    return out;
  int lighter = 0, darker = 0;
  for (int y = p.y0; y <= p.y1; ++y) {
    for (int x = p.x0; x <= p.x1; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      if (ink.label[i] != own)
        continue;
      lighter += image.pixels[i] >= out.ground + kInkContrast ? 1 : 0;
      darker += image.pixels[i] + kInkContrast <= out.ground ? 1 : 0;
    }
  }
  out.light = lighter > darker;
  return out;
}

bool is_edge_speck(const Piece& p, int width) {
  return p.width() <= limits::kEdgeSpeckWidth && (p.x0 == 0 || p.x1 == width - 1);
}

// Pieces by the cells of a grid that their boxes (or their centres) cover, so that the pieces
// near a place are found without looking at every other piece.
class PieceGrid {
 public:
  PieceGrid(int width, int height, int cell)
      : cell_(std::max(1, cell)),
        columns_(width / cell_ + 1),
        rows_(height / cell_ + 1),
        cells_(static_cast<std::size_t>(columns_) * rows_) {}

  void add_box(int index, const Piece& p) {
    for (int r = row(p.y0); r <= row(p.y1); ++r) {
      for (int c = column(p.x0); c <= column(p.x1); ++c)
        cells_[static_cast<std::size_t>(r) * columns_ + c].push_back(index);
    }
  }

  void add_centre(int index, const Piece& p) {
    const std::size_t at =
        static_cast<std::size_t>(row((p.y0 + p.y1) / 2)) * columns_ + column((p.x0 + p.x1) / 2);
    cells_[at].push_back(index);
  }

  // Whether `hit` holds for a piece listed in a cell that the box x0..x1, y0..y1 touches.
  template <typename Hit>
  bool any(int x0, int y0, int x1, int y1, const Hit& hit) const {
    for (int r = row(y0); r <= row(y1); ++r) {
      for (int c = column(x0); c <= column(x1); ++c) {
        for (int index : cells_[static_cast<std::size_t>(r) * columns_ + c]) {
          if (hit(index))
            return true;
        }
      }
    }
    return false;
  }

 private:
  int row(int y) const { return std::clamp(y / cell_, 0, rows_ - 1); }
  int column(int x) const { return std::clamp(x / cell_, 0, columns_ - 1); }

  int cell_, columns_, rows_;
  std::vector<std::vector<int>> cells_;
};

// An overlay scroll bar that fades in or out stands out of the ground only in parts: short
// narrow pieces, each too low to be a bar, that would join the lines beside them. Narrow ink near
// the right side, in a column that no other ink crosses, reaching together as high as a bar, is
// such a bar, whatever part of it is still seen.
void drop_fading_scroll_bar(std::vector<Piece>& pieces, int width, const Sizes& s) {
  const int narrow = std::max(limits::kMinBarWidth, s.typical / 2);
  const int side = width - limits::kScrollBarReach * s.typical;
  const auto member = [&](const Piece& p) {
    const bool seen = p.text() || p.dropped == DropRule::kBar || p.dropped == DropRule::kSpeck;
    return seen && p.width() <= narrow && p.x0 >= side;
  };
  int x0 = width, x1 = -1, y0 = std::numeric_limits<int>::max(), y1 = -1;
  for (const Piece& p : pieces) {
    if (!member(p))
      continue;
    x0 = std::min(x0, p.x0);
    x1 = std::max(x1, p.x1);
    y0 = std::min(y0, p.y0);
    y1 = std::max(y1, p.y1);
  }
  if (x1 < 0 || x1 - x0 + 1 > narrow || (y1 - y0 + 1) * 10 < s.typical * limits::kTallTenths)
    return;
  for (const Piece& p : pieces) {
    if (!member(p) && p.x1 >= x0 && p.x0 <= x1)
      return;
  }
  for (Piece& p : pieces) {
    if (p.text() && member(p))
      p.dropped = DropRule::kScrollBar;
  }
}

// The most common step, 2 to `reach` pixels, from a speck to the next like speck along one axis
// (`key` orders the specks along it: the line they stand on, then their place on it), 0 when
// fewer than kPatternCount share it; and for each speck whether a like one stands a step from it.
template <typename Line, typename Place>
int grid_step(const std::vector<Piece>& pieces, std::vector<std::size_t> specks, int reach,
              const Line& line, const Place& place, std::vector<bool>& stepped) {
  std::sort(specks.begin(), specks.end(), [&](std::size_t a, std::size_t b) {
    const Piece &p = pieces[a], &q = pieces[b];
    return line(p) != line(q) ? line(p) < line(q) : place(p) < place(q);
  });
  const auto alike = [&](const Piece& p, const Piece& q) {
    return line(p) == line(q) && std::abs(p.width() - q.width()) <= 1 &&
           std::abs(p.height() - q.height()) <= 1;
  };
  std::vector<int> count(static_cast<std::size_t>(reach) + 1, 0);
  for (std::size_t k = 0; k + 1 < specks.size(); ++k) {
    const Piece &p = pieces[specks[k]], &q = pieces[specks[k + 1]];
    const int d = place(q) - place(p);
    if (alike(p, q) && d >= 2 && d <= reach)
      ++count[static_cast<std::size_t>(d)];
  }
  const int step = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
  if (count[static_cast<std::size_t>(step)] < limits::kPatternCount)
    return 0;
  for (std::size_t k = 0; k + 1 < specks.size(); ++k) {
    const Piece &p = pieces[specks[k]], &q = pieces[specks[k + 1]];
    if (alike(p, q) && std::abs(place(q) - place(p) - step) <= 1)
      stepped[specks[k]] = stepped[specks[k + 1]] = true;
  }
  return step;
}

// A dotted background: specks of one size on a regular grid, each with a like speck one step to
// its side and one step above or below. Text near them would keep them, and rows of them would
// become lines; a full stop, the dot of an "i" or an ellipsis stands on no such grid.
void drop_background_dots(std::vector<Piece>& pieces, const Sizes& s) {
  std::vector<std::size_t> specks;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text() && is_speck(pieces[i], s))
      specks.push_back(i);
  }
  const int reach = limits::kPatternReach * s.typical;
  std::vector<bool> across(pieces.size(), false), down(pieces.size(), false);
  const auto row = [](const Piece& p) { return p.y0; };
  const auto column = [](const Piece& p) { return p.x0; };
  if (grid_step(pieces, specks, reach, row, column, across) == 0 ||
      grid_step(pieces, specks, reach, column, row, down) == 0)
    return;
  for (std::size_t i : specks) {
    if (across[i] && down[i])
      pieces[i].dropped = DropRule::kPattern;
  }
}

// A box drawn with a faint border (a search field, a button) is found as its two rules, top and
// bottom, ending within a few pixels of each other; its round ends, faint in parts, as pieces of
// their own that the engine reads as ")" or "2". Ink between the two rules' rows and wholly
// beyond their ends, within half the box's height, is such an end.
void drop_box_ends(std::vector<Piece>& pieces, int width, int height, const Sizes& s) {
  std::vector<int> rules;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].dropped == DropRule::kRule)
      rules.push_back(static_cast<int>(i));
  }
  if (rules.size() < 2)
    return;
  PieceGrid grid(width, height, 2 * s.typical);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text())
      grid.add_box(static_cast<int>(i), pieces[i]);
  }
  const int ends = limits::kBoxRuleEnds;
  for (int i : rules) {
    for (int j : rules) {
      const Piece& top = pieces[i];
      const Piece& bottom = pieces[j];
      const int inner = bottom.y0 - top.y1 - 1;
      if (inner <= 0 || inner > limits::kBoxHighTypical * s.typical ||
          std::abs(top.x0 - bottom.x0) > ends || std::abs(top.x1 - bottom.x1) > ends)
        continue;
      const int reach = inner / 2 + ends;
      const int left = std::min(top.x0, bottom.x0), right = std::max(top.x1, bottom.x1);
      const auto end = [&](int x0, int x1) {
        grid.any(x0, top.y0, x1, bottom.y1, [&](int q) {
          Piece& p = pieces[q];
          if (p.text() && p.x0 >= x0 && p.x1 <= x1 && p.y0 >= top.y0 && p.y1 <= bottom.y1)
            p.dropped = DropRule::kBoxEnd;
          return false;
        });
      };
      end(left - reach, left - 1);
      end(right + 1, right + reach);
    }
  }
}

}  // namespace

bool is_speck(const Piece& p, const Sizes& s) {
  return p.height() <= s.thin && p.width() <= s.thin;
}

// A filled pill with text lighter than its fill (a tag), or none: wider than a shape, no higher
// than two lines of text, a few columns inside each end all of one fill (bold glyphs that touch
// have ground or ink there) darker than the ground around it, and light ink in its middle.
std::optional<Pill> pill_of(const Piece& p, const Sizes& s, const InkMap& ink,
                            const GreyImage& image) {
  if (p.width() * 10 <= p.height() * limits::kShapeAspectTenths ||
      p.height() * 10 < limits::kPillLowTenths * s.typical ||
      p.height() > limits::kPillHighTypical * s.typical)
    return std::nullopt;
  const int dy = p.height() / 4, dx = p.height() / 2;
  const int my0 = p.y0 + dy, my1 = p.y1 - dy;
  const int end = limits::kPillEndColumns;
  const Greys left = greys_within(p.x0 + 1, my0, p.x0 + end, my1, ink, image, true);
  const Greys right = greys_within(p.x1 - end, my0, p.x1 - 1, my1, ink, image, true);
  const int fill = left.median;
  const int ground = ground_around(p, ink, image);
  if (std::max(left.lightest, right.lightest) > fill + kInkContrast / 2 ||
      std::min(left.darkest, right.darkest) + kInkContrast / 2 < fill || ground < 0 ||
      fill + kInkContrast > ground)
    return std::nullopt;
  const Greys middle = greys_within(p.x0 + dx, my0, p.x1 - dx, my1, ink, image, true);
  if (middle.lightest < fill + kInkContrast)
    return std::nullopt;
  return Pill{p.x0, p.y0, p.x1, p.y1, fill, middle.lightest, ground};
}

// Whether the first piece of a line's pieces (sorted by x) is a bar before its text, as a one-line
// quote has: narrow, reaching past every other piece of the line above and below, and apart from
// them. A "|" or an "l" in the text stays within the line's tallest letters.
bool is_line_bar(const std::vector<Piece>& pieces, const std::vector<int>& row, const Sizes& s) {
  if (row.size() < 2)
    return false;
  const Piece& bar = pieces[row.front()];
  if (bar.width() > std::max(limits::kLineBarWidth, s.typical / 4))
    return false;
  int top = bar.y1, bottom = bar.y0, left = bar.x1 + 1 + s.typical;
  for (std::size_t k = 1; k < row.size(); ++k) {
    const Piece& p = pieces[row[k]];
    top = std::min(top, p.y0);
    bottom = std::max(bottom, p.y1);
    left = std::min(left, p.x0);
  }
  return bar.y0 < top && bar.y1 > bottom &&
         (left - bar.x1 - 1) * 3 >= limits::kLineBarGapThirds * s.typical;
}

bool under_floating_shape(const std::vector<Piece>& pieces, const std::vector<int>& row,
                          const std::vector<Pill>& pills, const InkMap& ink,
                          const GreyImage& image) {
  const auto centre_within = [](int x0, int y0, int x1, int y1, const Piece& q) {
    const int cx = (q.x0 + q.x1) / 2, cy = (q.y0 + q.y1) / 2;
    return cx > x0 && cx < x1 && cy > y0 && cy < y1;
  };
  const auto centre_in = [&](const Piece& o, const Piece& q) {
    return centre_within(o.x0, o.y0, o.x1, o.y1, q);
  };
  const auto in_pill = [&](const Piece& q) {
    return std::any_of(pills.begin(), pills.end(), [&](const Pill& pill) {
      return centre_within(pill.x0, pill.y0, pill.x1, pill.y1, q);
    });
  };
  std::vector<int> light, dark;
  std::vector<int> ground(pieces.size(), -1);
  for (int i : row) {
    const Polarity polarity = polarity_of(pieces[i], i + 1, ink, image);
    if (polarity.ground < 0)
      continue;
    ground[i] = polarity.ground;
    (polarity.light ? light : dark).push_back(i);
  }
  if (light.empty() || dark.empty())
    return false;
  for (int i : light) {
    const Piece& q = pieces[i];
    if (in_pill(q))
      continue;
    // The outline nearest around it: the smallest frame or blob that holds its centre.
    const Piece* around = nullptr;
    for (const Piece& o : pieces) {
      const bool outline = o.dropped == DropRule::kFrame || o.dropped == DropRule::kBlob;
      if (outline && centre_in(o, q) &&
          (around == nullptr || static_cast<std::int64_t>(o.width()) * o.height() <
                                    static_cast<std::int64_t>(around->width()) * around->height()))
        around = &o;
    }
    // Dark text on another ground within the same outline: the light text's fill lies on it.
    const auto under = [&](int d) {
      return centre_in(*around, pieces[d]) && std::abs(ground[d] - ground[i]) >= kInkContrast;
    };
    if (around != nullptr && std::any_of(dark.begin(), dark.end(), under))
      return true;
  }
  return false;
}

namespace {

// Whether `icon`, `gap` pixels before or after text spanning rows `y0` to `y1` whose widest gap
// is `widest`, is a small icon beside it.
bool icon_beside(const Piece& icon, int gap, int y0, int y1, int widest) {
  const int high = y1 - y0 + 1;
  return about_square(icon) && icon.height() * 10 >= limits::kSideLowTenths * high &&
         icon.height() * 10 <= limits::kSideHighTenths * high &&
         gap * 100 >= limits::kSideGapPercent * high &&
         gap * 10 <= limits::kSideGapHighTenths * high &&
         gap >= limits::kSideGapSpaces * (widest + 1);
}

}  // namespace

bool is_side_icon(const std::vector<Piece>& pieces, const std::vector<int>& segment, bool last) {
  if (segment.size() < 2)
    return false;
  const Piece& icon = pieces[last ? segment.back() : segment.front()];
  int x0 = std::numeric_limits<int>::max(), x1 = -1, y0 = x0, y1 = -1;
  // The text's widest gap, its pieces in the order of their left ends.
  int widest = 0, right = -1;
  for (std::size_t k = last ? 0 : 1; k + (last ? 1 : 0) < segment.size(); ++k) {
    const Piece& p = pieces[segment[k]];
    if (right >= 0)
      widest = std::max(widest, p.x0 - right - 1);
    right = std::max(right, p.x1);
    x0 = std::min(x0, p.x0);
    x1 = std::max(x1, p.x1);
    y0 = std::min(y0, p.y0);
    y1 = std::max(y1, p.y1);
  }
  const int gap = last ? icon.x0 - x1 - 1 : x0 - icon.x1 - 1;
  return icon_beside(icon, gap, y0, y1, widest);
}

bool is_group_icon(const std::vector<Piece>& pieces, const std::vector<int>& segment,
                   std::size_t at) {
  if (at + 1 >= segment.size())
    return false;
  const Piece& icon = pieces[segment[at]];
  const int gap = pieces[segment[at + 1]].x0 - icon.x1 - 1;
  if (gap < 0)
    return false;
  const int apart = limits::kSideGapSpaces * (gap + 1);
  if (at > 0) {
    int before = -1;
    for (std::size_t k = 0; k < at; ++k)
      before = std::max(before, pieces[segment[k]].x1);
    if (icon.x0 - before - 1 < apart)
      return false;
  }
  // The group: the text after the icon up to a gap as wide as the one that sets the icon off.
  int y0 = std::numeric_limits<int>::max(), y1 = -1, widest = 0, right = -1;
  for (std::size_t k = at + 1; k < segment.size(); ++k) {
    const Piece& p = pieces[segment[k]];
    if (right >= 0 && p.x0 - right - 1 >= apart)
      break;
    if (right >= 0)
      widest = std::max(widest, p.x0 - right - 1);
    right = std::max(right, p.x1);
    y0 = std::min(y0, p.y0);
    y1 = std::max(y1, p.y1);
  }
  return icon_beside(icon, gap, y0, y1, widest);
}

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
  for (std::size_t i : outlines)
    pieces[i].dropped = DropRule::kOutline;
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
  PieceGrid tall(width, height, 2 * s.typical);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text())
      tall.add_box(static_cast<int>(i), pieces[i]);
  }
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
