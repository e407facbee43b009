#include "line_finder/check_mark_rules.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "line_finder/ink_measures.hpp"

namespace bm::native::system {

namespace {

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

}  // namespace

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

}  // namespace bm::native::system
