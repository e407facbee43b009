/*
 * Three passes that mark pieces as non-text by how they lie together on the frame: a fading scroll
 * bar, a dotted background and the round ends of a faint box. Each pass only rewrites `dropped` on
 * the pieces it judges, and they share no state. The box pass needs rules already marked kRule,
 * and the scroll bar pass reads kBar and kSpeck marks, so both expect the earlier drop passes to
 * have run. grid_step finds the dotted background's step once along rows and once down columns.
 */
#include "line_finder/layout_rules.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "line_finder/piece_grid.hpp"

namespace bm::native::system {

namespace {

// The most common step, 2 to `reach` pixels, from a speck to the next like speck along one axis
// (`key` orders the specks along it: the line they stand on, then their place on it), 0 when
// fewer than kPatternCount share it; and for each speck whether a like one stands a step from it.
template <typename Line, typename Place>
int grid_step(const std::vector<Piece>& pieces, std::vector<std::size_t> specks, int reach,
              const Line& line, const Place& place, std::vector<bool>& stepped) {
  // Sorting by line, then place, puts neighbours on one line next to each other; pairs that span
  // two lines fail `alike`.
  std::sort(specks.begin(), specks.end(), [&](std::size_t a, std::size_t b) {
    const Piece &p = pieces[a], &q = pieces[b];
    return line(p) != line(q) ? line(p) < line(q) : place(p) < place(q);
  });
  const auto alike = [&](const Piece& p, const Piece& q) {
    return line(p) == line(q) && std::abs(p.width() - q.width()) <= 1 &&
           std::abs(p.height() - q.height()) <= 1;
  };
  // Indexed by step, 0..reach; steps under 2 are never counted.
  std::vector<int> count(static_cast<std::size_t>(reach) + 1, 0);
  for (std::size_t k = 0; k + 1 < specks.size(); ++k) {
    const Piece &p = pieces[specks[k]], &q = pieces[specks[k + 1]];
    const int d = place(q) - place(p);
    if (alike(p, q) && d >= 2 && d <= reach)
      ++count[static_cast<std::size_t>(d)];
  }
  // The first largest count wins, so a tie picks the smaller step. Dots at x = 10, 16, 22 and 28
  // on one row give count[6] = 3.
  const int step = static_cast<int>(std::max_element(count.begin(), count.end()) - count.begin());
  if (count[static_cast<std::size_t>(step)] < limits::kPatternCount)
    return 0;
  for (std::size_t k = 0; k + 1 < specks.size(); ++k) {
    const Piece &p = pieces[specks[k]], &q = pieces[specks[k + 1]];
    // A step of 6 also marks like pairs 5 or 7 apart.
    if (alike(p, q) && std::abs(place(q) - place(p) - step) <= 1)
      stepped[specks[k]] = stepped[specks[k + 1]] = true;
  }
  return step;
}

}  // namespace

void drop_fading_scroll_bar(std::vector<Piece>& pieces, int width, const Sizes& s) {
  const int narrow = std::max(limits::kMinBarWidth, s.typical / 2);
  // Members must start within kScrollBarReach typical heights of the right edge.
  const int side = width - limits::kScrollBarReach * s.typical;
  const auto member = [&](const Piece& p) {
    const bool seen = p.text() || p.dropped == DropRule::kBar || p.dropped == DropRule::kSpeck;
    return seen && p.width() <= narrow && p.x0 >= side;
  };
  // x1 stays -1 when no piece is a member.
  int x0 = width, x1 = -1, y0 = std::numeric_limits<int>::max(), y1 = -1;
  for (const Piece& p : pieces) {
    if (!member(p))
      continue;
    x0 = std::min(x0, p.x0);
    x1 = std::max(x1, p.x1);
    y0 = std::min(y0, p.y0);
    y1 = std::max(y1, p.y1);
  }
  // Gives up when nothing was found, when the members together are wider than one bar, or when
  // they reach too low.
  if (x1 < 0 || x1 - x0 + 1 > narrow || (y1 - y0 + 1) * 10 < s.typical * limits::kTallTenths)
    return;
  for (const Piece& p : pieces) {
    // Any other ink in the members' columns means this is not a lone bar.
    if (!member(p) && p.x1 >= x0 && p.x0 <= x1)
      return;
  }
  for (Piece& p : pieces) {
    // Bar and speck marks keep their own rule; only text is remarked.
    if (p.text() && member(p))
      p.dropped = DropRule::kScrollBar;
  }
}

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
  // Both axes must show a step; a row of dots with no matching column keeps its specks.
  if (grid_step(pieces, specks, reach, row, column, across) == 0 ||
      grid_step(pieces, specks, reach, column, row, down) == 0)
    return;
  for (std::size_t i : specks) {
    if (across[i] && down[i])
      pieces[i].dropped = DropRule::kPattern;
  }
}

void drop_box_ends(std::vector<Piece>& pieces, int width, int height, const Sizes& s) {
  std::vector<int> rules;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].dropped == DropRule::kRule)
      rules.push_back(static_cast<int>(i));
  }
  if (rules.size() < 2)
    return;
  const PieceGrid grid = text_grid(pieces, width, height, 2 * s.typical);
  const int ends = limits::kBoxRuleEnds;
  for (int i : rules) {
    for (int j : rules) {
      const Piece& top = pieces[i];
      const Piece& bottom = pieces[j];
      // Rows strictly between the two rules; i == j or a bottom above top gives no room and is
      // skipped.
      const int inner = bottom.y0 - top.y1 - 1;
      if (inner <= 0 || inner > limits::kBoxHighTypical * s.typical ||
          std::abs(top.x0 - bottom.x0) > ends || std::abs(top.x1 - bottom.x1) > ends)
        continue;
      // With inner = 20 and ends = 3, reach = 13, so a left end at x = 100 searches columns
      // 87..99.
      const int reach = inner / 2 + ends;
      const int left = std::min(top.x0, bottom.x0), right = std::max(top.x1, bottom.x1);
      const auto end = [&](int x0, int x1) {
        grid.any(x0, top.y0, x1, bottom.y1, [&](int q) {
          Piece& p = pieces[q];
          // Only text wholly inside the end's columns and the box's rows is marked.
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

}  // namespace bm::native::system
