#include "line_finder/line_side_rules.hpp"

#include <algorithm>
#include <limits>

#include "line_finder/ink_measures.hpp"

namespace bm::native::system {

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

namespace {

// Whether `icon`, `gap` pixels before or after text spanning rows `y0` to `y1` whose widest gap
// is `widest`, is a small icon beside it.
bool icon_beside(const Piece& icon, int gap, int y0, int y1, int widest, int gap_percent) {
  const int high = y1 - y0 + 1;
  return about_square(icon) && icon.height() * 10 >= limits::kSideLowTenths * high &&
         icon.height() * 10 <= limits::kSideHighTenths * high && gap * 100 >= gap_percent * high &&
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
  return icon_beside(icon, gap, y0, y1, widest, limits::kSideGapPercent);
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
  // An icon higher than its count may stand closer to it.
  const bool higher = icon.height() * 10 >= limits::kGroupHigherTenths * (y1 - y0 + 1);
  return icon_beside(icon, gap, y0, y1, widest,
                     higher ? limits::kGroupGapPercent : limits::kSideGapPercent);
}

bool is_end_chevron(const std::vector<Piece>& pieces, const std::vector<int>& segment,
                    const InkMap& ink, int width, const Sizes& s) {
  if (segment.empty())
    return false;
  const Piece& p = pieces[segment.back()];
  const int own = segment.back() + 1;
  if (p.width() >= p.height() || p.height() * 10 < limits::kChevronLowTenths * s.typical ||
      p.height() * 10 > limits::kChevronHighTenths * s.typical)
    return false;
  if (segment.size() > 1) {
    int right = -1;
    for (std::size_t k = 0; k + 1 < segment.size(); ++k)
      right = std::max(right, pieces[segment[k]].x1);
    if ((p.x0 - right - 1) * 100 < limits::kSideGapPercent * s.typical)
      return false;
  }
  // The mean column of its ink on a row, or -1.
  const auto centre = [&](int y) {
    long sum = 0, n = 0;
    for (int x = p.x0; x <= p.x1; ++x) {
      if (ink.label[static_cast<std::size_t>(y) * width + x] == own) {
        sum += x;
        ++n;
      }
    }
    return n == 0 ? -1.0 : static_cast<double>(sum) / static_cast<double>(n);
  };
  const double top = centre(p.y0 + 1), middle = centre((p.y0 + p.y1) / 2),
               bottom = centre(p.y1 - 1);
  // Its ink is the box less the pixel the ink map reaches past it on each side.
  const double reach = (p.width() - 2) / 3.0;
  return top >= 0 && middle >= 0 && bottom >= 0 && middle - top >= reach &&
         middle - bottom >= reach;
}

}  // namespace bm::native::system
