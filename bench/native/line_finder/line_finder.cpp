#include "line_finder/line_finder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "line_finder/ink_rules.hpp"

namespace bm::native::system {

namespace {

// A line whose ink comes this close (rows) to an edge or a rule touches it.
constexpr int kTouch = 2;

}  // namespace

int estimate_text_height(const GreyImage& image) {
  if (image.width <= 0 || image.height <= 0)
    return 0;
  std::array<std::uint64_t, 256> hist{};
  for (auto v : image.pixels)
    ++hist[v];
  // Otsu's threshold between ink and ground.
  const double total = static_cast<double>(image.pixels.size());
  double sum_all = 0;
  for (int i = 0; i < 256; ++i)
    sum_all += i * static_cast<double>(hist[i]);
  double w0 = 0, sum0 = 0, best = -1;
  int threshold = 0;
  for (int t = 0; t < 256; ++t) {
    w0 += static_cast<double>(hist[t]);
    if (w0 == 0)
      continue;
    const double w1 = total - w0;
    if (w1 == 0)
      break;
    sum0 += t * static_cast<double>(hist[t]);
    const double m0 = sum0 / w0;
    const double m1 = (sum_all - sum0) / w1;
    const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      threshold = t;
    }
  }
  std::vector<int> bands;
  int run = 0;
  for (int y = 0; y <= image.height; ++y) {
    bool ink = false;
    if (y < image.height) {
      const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * image.width];
      int count = 0;
      for (int x = 0; x < image.width && count < 2; ++x)
        count += row[x] <= threshold ? 1 : 0;
      ink = count >= 2;
    }
    if (ink) {
      ++run;
    } else {
      if (run >= 4)
        bands.push_back(run);
      run = 0;
    }
  }
  if (bands.empty())
    return 0;
  std::nth_element(bands.begin(), bands.begin() + bands.size() / 2, bands.end());
  return bands[bands.size() / 2];
}

std::vector<bool> find_rules(const GreyImage& image) {
  const int w = image.width;
  const int h = image.height;
  std::vector<int> median(static_cast<std::size_t>(h));
  std::vector<bool> uniform(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    std::array<int, 256> hist{};
    const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x)
      ++hist[row[x]];
    int m = 0;
    for (int seen = 0; m < 255; ++m) {
      seen += hist[m];
      if (seen * 2 >= w)
        break;
    }
    int near = 0;
    for (int v = std::max(0, m - 6); v <= std::min(255, m + 6); ++v)
      near += hist[v];
    median[y] = m;
    uniform[y] = near * 10 >= w * 9;
  }
  std::vector<bool> rules(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    const bool step_above = y > 0 && std::abs(median[y] - median[y - 1]) >= 10;
    const bool step_below = y + 1 < h && std::abs(median[y] - median[y + 1]) >= 10;
    rules[y] = uniform[y] && (step_above || step_below);
  }
  return rules;
}

bool touches_edge_or_rule(const std::vector<bool>& rules, int top, int bottom) {
  const int h = static_cast<int>(rules.size());
  if (top < kTouch || bottom >= h - kTouch)
    return true;
  bool above = false, below = false;
  for (int d = 1; d <= kTouch; ++d) {
    above = above || rules[top - d];
    below = below || rules[bottom + d];
  }
  // Rules close on both sides are the borders of a tight band around the line, not a cut.
  return above != below;
}

namespace {

int find_root(std::vector<int>& parent, int a) {
  while (parent[a] != a) {
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

InkMap find_ink(const GreyImage& image) {
  const int w = image.width;
  const int h = image.height;
  const auto at = [&](int x, int y) { return image.pixels[static_cast<std::size_t>(y) * w + x]; };
  // The spans of grey levels over three pixels along the row and along the column.
  std::vector<std::uint8_t> across(image.pixels.size()), down(image.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t lo = at(x, y), hi = lo, up_lo = lo, up_hi = lo;
      if (x > 0) {
        lo = std::min(lo, at(x - 1, y));
        hi = std::max(hi, at(x - 1, y));
      }
      if (x + 1 < w) {
        lo = std::min(lo, at(x + 1, y));
        hi = std::max(hi, at(x + 1, y));
      }
      if (y > 0) {
        up_lo = std::min(up_lo, at(x, y - 1));
        up_hi = std::max(up_hi, at(x, y - 1));
      }
      if (y + 1 < h) {
        up_lo = std::min(up_lo, at(x, y + 1));
        up_hi = std::max(up_hi, at(x, y + 1));
      }
      across[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(hi - lo);
      down[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(up_hi - up_lo);
    }
  }
  InkMap ink;
  ink.label.assign(image.pixels.size(), 0);
  std::vector<int> parent;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      // Contrast within a row or a column of the 3 x 3 neighbourhood: where a step between two
      // flat tints meets another at a corner (a row's ground and a gutter's), the two steps add
      // up only across the diagonal.
      int span = std::max(across[i], down[i]);
      if (y > 0)
        span = std::max<int>(span, across[i - w]);
      if (y + 1 < h)
        span = std::max<int>(span, across[i + w]);
      if (x > 0)
        span = std::max<int>(span, down[i - 1]);
      if (x + 1 < w)
        span = std::max<int>(span, down[i + 1]);
      if (span < kInkContrast)
        continue;
      // Labels of the neighbours already visited: left, and the three above.
      int mine = 0;
      const auto join = [&](int other) {
        if (other == 0)
          return;
        if (mine == 0) {
          mine = other;
          return;
        }
        const int a = find_root(parent, mine - 1), b = find_root(parent, other - 1);
        if (a != b)
          parent[std::max(a, b)] = std::min(a, b);
      };
      if (x > 0)
        join(ink.label[i - 1]);
      if (y > 0) {
        if (x > 0)
          join(ink.label[i - w - 1]);
        join(ink.label[i - w]);
        if (x + 1 < w)
          join(ink.label[i - w + 1]);
      }
      if (mine == 0) {
        parent.push_back(static_cast<int>(parent.size()));
        mine = static_cast<int>(parent.size());
      }
      ink.label[i] = mine;
    }
  }
  // Final labels: one per root, numbered in order of first appearance.
  std::vector<int> number(parent.size(), -1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (ink.label[i] == 0)
        continue;
      const int root = find_root(parent, ink.label[i] - 1);
      if (number[root] < 0) {
        number[root] = static_cast<int>(ink.pieces.size());
        ink.pieces.push_back(Piece{x, y, x, y, 0, DropRule::kText});
      }
      Piece& p = ink.pieces[number[root]];
      p.x0 = std::min(p.x0, x);
      p.x1 = std::max(p.x1, x);
      p.y1 = std::max(p.y1, y);
      ++p.pixels;
      ink.label[i] = number[root] + 1;
    }
  }
  return ink;
}

struct Band {
  int y0, y1;                                        // inclusive
  int x0 = 0, x1 = std::numeric_limits<int>::max();  // the columns whose pieces it holds
};

bool centre_within(const Piece& p, const Band& b) {
  const int x = (p.x0 + p.x1) / 2;
  return x >= b.x0 && x <= b.x1;
}

// The rows covered by the text pieces `which` within y0..y1, as bands.
std::vector<Band> covered_rows(const std::vector<Piece>& pieces, const std::vector<int>& which,
                               int y0, int y1) {
  std::vector<int> cover(static_cast<std::size_t>(y1 - y0) + 2, 0);
  for (int i : which) {
    const Piece& p = pieces[i];
    if (p.y1 < y0 || p.y0 > y1)
      continue;
    ++cover[std::max(p.y0, y0) - y0];
    --cover[std::min(p.y1, y1) - y0 + 1];
  }
  std::vector<Band> bands;
  int run = 0, start = -1;
  for (int y = y0; y <= y1; ++y) {
    run += cover[y - y0];
    if (run > 0 && start < 0)
      start = y;
    if (run <= 0 && start >= 0) {
      bands.push_back({start, y - 1});
      start = -1;
    }
  }
  if (start >= 0)
    bands.push_back({start, y1});
  return bands;
}

// The pieces of `which` whose centre row lies in the band's rows, in their order.
std::vector<int> centred_in(const std::vector<Piece>& pieces, const std::vector<int>& which,
                            const Band& band) {
  std::vector<int> held;
  for (int i : which) {
    const int cy = (pieces[i].y0 + pieces[i].y1) / 2;
    if (cy >= band.y0 && cy <= band.y1)
      held.push_back(i);
  }
  return held;
}

// Thin bands (a lone stroke, a dot) join a close neighbour or are dropped.
std::vector<Band> join_thin(std::vector<Band> bands, int typical, const std::vector<bool>& rules) {
  const int height = static_cast<int>(rules.size());
  std::vector<Band> out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    Band b = bands[i];
    // What is left of a line cut by an edge or a rule stays a line of its own.
    if ((b.y1 - b.y0 + 1) * 2 >= typical || touches_edge_or_rule(rules, b.y0, b.y1)) {
      out.push_back(b);
      continue;
    }
    const int gap_above = out.empty() ? height : b.y0 - out.back().y1 - 1;
    const int gap_below = i + 1 < bands.size() ? bands[i + 1].y0 - b.y1 - 1 : height;
    if (gap_above <= gap_below && gap_above * 2 <= typical) {
      out.back().y1 = b.y1;
    } else if (gap_below * 2 <= typical) {
      bands[i + 1].y0 = b.y0;
    } else if (b.y1 - b.y0 + 1 > limits::kThinBandRows) {
      out.push_back(b);
    }
  }
  return out;
}

// A band of several rows that a narrow column of other ink joins (a vote count under its arrow,
// beside a title and the line under it): the rest as rows of its own, where it then holds two
// rows or more. A column of one row is a line of its own; one of two rows or more is a control
// stacked beside the text (an arrow over its count) and is left out. A band that is one line (a
// large heading, rows of code beside their numbers that touch) stays whole.
void split_stacked(std::vector<Piece>& pieces, const std::vector<int>& by_x, const Band& band,
                   int typical, const std::vector<bool>& rules, int depth, std::vector<Band>& out) {
  if (depth > 0 && (band.y1 - band.y0 + 1) * 10 >= limits::kStackedTenths * typical &&
      by_x.size() > 1) {
    std::vector<int> right_of(by_x.size());  // the rightmost ink of by_x[0..k]
    int reach = std::numeric_limits<int>::min();
    for (std::size_t k = 0; k < by_x.size(); ++k)
      right_of[k] = reach = std::max(reach, pieces[by_x[k]].x1);
    const int first = pieces[by_x.front()].x0, last = right_of.back();
    const int narrow = limits::kColumnWideTypical * typical;
    for (std::size_t k = 1; k < by_x.size(); ++k) {
      const int gap_from = right_of[k - 1] + 1, gap_to = pieces[by_x[k]].x0 - 1;
      if ((gap_to - gap_from + 1) * 10 < limits::kColumnGapTenths * typical)
        continue;
      const std::vector<int> left(by_x.begin(), by_x.begin() + static_cast<std::ptrdiff_t>(k));
      const std::vector<int> right(by_x.begin() + static_cast<std::ptrdiff_t>(k), by_x.end());
      const bool left_narrow = gap_from - first <= narrow && last - gap_to > narrow;
      const bool right_narrow = last - gap_to <= narrow && gap_from - first > narrow;
      if (!left_narrow && !right_narrow)
        continue;
      const std::vector<int>& wide = left_narrow ? right : left;
      const std::vector<Band> rows =
          join_thin(covered_rows(pieces, wide, band.y0, band.y1), typical, rules);
      if (rows.size() < 2)
        continue;
      const int cut = (gap_from + gap_to) / 2;
      const auto columns = [&](Band b, bool left_side) {
        b.x0 = left_side ? band.x0 : cut + 1;
        b.x1 = left_side ? cut : band.x1;
        return b;
      };
      const std::vector<int>& column = left_narrow ? left : right;
      const std::vector<Band> stacked =
          join_thin(covered_rows(pieces, column, band.y0, band.y1), typical, rules);
      if (stacked.size() == 1) {
        out.push_back(columns(stacked.front(), left_narrow));
      } else {
        for (int i : column) {
          pieces[i].dropped = DropRule::kStackedColumn;
        }
      }
      for (const Band& b : rows) {
        const Band part = columns(b, !left_narrow);
        split_stacked(pieces, centred_in(pieces, wide, part), part, typical, rules, depth - 1, out);
      }
      return;
    }
  }
  out.push_back(band);
}

// Rows covered by text pieces, as bands; thin bands (a lone stroke, a dot) join a close
// neighbour or are dropped, and a band that a narrow column joins is split into its rows.
std::vector<Band> find_bands(std::vector<Piece>& pieces, const std::vector<bool>& rules) {
  const int height = static_cast<int>(rules.size());
  std::vector<int> text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text())
      text.push_back(static_cast<int>(i));
  }
  const std::vector<Band> bands = covered_rows(pieces, text, 0, height - 1);
  std::vector<int> heights;
  for (const Band& b : bands)
    heights.push_back(b.y1 - b.y0 + 1);
  const int typical = median_of(heights);
  std::vector<Band> out;
  for (const Band& band : join_thin(bands, typical, rules)) {
    if ((band.y1 - band.y0 + 1) * 10 < limits::kStackedTenths * typical) {
      out.push_back(band);
      continue;
    }
    std::vector<int> held = centred_in(pieces, text, band);
    std::sort(held.begin(), held.end(), [&](int a, int b) { return pieces[a].x0 < pieces[b].x0; });
    split_stacked(pieces, held, band, typical, rules, limits::kStackedDepth, out);
  }
  std::stable_sort(out.begin(), out.end(), [](const Band& a, const Band& b) {
    return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0;
  });
  return out;
}

// The box of pieces[segment[from]] .. pieces[segment[to - 1]].
Piece span_of(const std::vector<Piece>& pieces, const std::vector<int>& segment, std::size_t from,
              std::size_t to) {
  Piece box = pieces[segment[from]];
  for (std::size_t k = from + 1; k < to; ++k) {
    const Piece& p = pieces[segment[k]];
    box.x0 = std::min(box.x0, p.x0);
    box.x1 = std::max(box.x1, p.x1);
    box.y0 = std::min(box.y0, p.y0);
    box.y1 = std::max(box.y1, p.y1);
  }
  return box;
}

// Where a line's pieces (sorted by x) change to text of another size across a wide gap (a name
// and its small time, a message and the time at its end), so that each part is read at its own
// size: the index of the first piece of the second part, or 0.
std::size_t size_split(const std::vector<Piece>& pieces, const std::vector<int>& segment,
                       int line_height) {
  std::size_t best = 0;
  int best_gap = -1;
  int right = pieces[segment.front()].x1;
  for (std::size_t k = 1; k < segment.size(); ++k) {
    const Piece& p = pieces[segment[k]];
    const int gap = p.x0 - right - 1;
    right = std::max(right, p.x1);
    if (gap * 10 < limits::kSizeGapTenths * line_height || gap <= best_gap)
      continue;
    const int a = span_of(pieces, segment, 0, k).height();
    const int b = span_of(pieces, segment, k, segment.size()).height();
    if (std::max(a, b) * 10 >= limits::kSizeRatioTenths * std::min(a, b)) {
      best = k;
      best_gap = gap;
    }
  }
  return best;
}

// Whether pieces[segment[k]] of a line's pieces (sorted by x) is a middle dot between words: a
// speck (in a large line, a dot of its size) as wide as high, alone in its columns, a space apart
// from the glyphs on both sides (no specks themselves) and at their middle height. A full stop sits
// low and, in code, close to the letters; a colon has a second dot under the first.
bool is_middle_dot(const std::vector<Piece>& pieces, const std::vector<int>& segment, std::size_t k,
                   int line_height, const Sizes& s) {
  const Piece& dot = pieces[segment[k]];
  // A large line's dot is larger than the frame's specks.
  const bool small = is_speck(dot, s) || dot.height() * 10 <= limits::kDotHighTenths * line_height;
  if (k == 0 || k + 1 >= segment.size() || !small || std::abs(dot.width() - dot.height()) > 1)
    return false;
  const Piece& left = pieces[segment[k - 1]];
  const Piece& right = pieces[segment[k + 1]];
  if (is_speck(left, s) || is_speck(right, s))
    return false;
  int before = dot.x0;
  for (std::size_t j = 0; j < segment.size(); ++j) {
    const Piece& p = pieces[segment[j]];
    if (j == k)
      continue;
    if (p.x0 <= dot.x1 && p.x1 >= dot.x0)
      return false;
    if (j < k)
      before = std::min(before, dot.x0 - p.x1 - 1);
  }
  const int after = right.x0 - dot.x1 - 1;
  if (std::min(before, after) * 100 < limits::kDotSpacePercent * line_height)
    return false;
  const int top = std::min(left.y0, right.y0), bottom = std::max(left.y1, right.y1);
  const int off = std::abs((dot.y0 + dot.y1) - (top + bottom));  // twice the offset
  return off * 10 <= 2 * limits::kDotCentreTenths * (bottom - top + 1);
}

// Leaves out of a band's pieces (sorted by x) the slivers at the frame's top or bottom edge
// beside text that stays clear of that edge: the cut end of a picture (a star, an avatar) that
// would join the line and make it one cut by the edge. Whether any was left out.
bool drop_edge_slivers(std::vector<Piece>& pieces, std::vector<int>& row, int height,
                       const Sizes& s) {
  const auto sliver = [&](const Piece& p) {
    return p.height() <= s.thin && (p.y0 == 0 || p.y1 == height - 1);
  };
  bool above = false, below = false;
  for (int i : row) {
    const Piece& p = pieces[i];
    if (sliver(p))
      continue;
    above = above || p.y0 > kTouch;
    below = below || p.y1 < height - 1 - kTouch;
  }
  const auto keeps = [&](int i) {
    const Piece& p = pieces[i];
    return !sliver(p) || !(p.y0 == 0 ? above : below);
  };
  const auto at = std::stable_partition(row.begin(), row.end(), keeps);
  if (at == row.end())
    return false;
  for (auto k = at; k != row.end(); ++k)
    pieces[*k].dropped = DropRule::kEdgeRow;
  row.erase(at, row.end());
  return true;
}

// The index of the pill that the centre of `p` lies in, or -1.
int pill_at(const std::vector<Pill>& pills, const Piece& p) {
  const int cx = (p.x0 + p.x1) / 2, cy = (p.y0 + p.y1) / 2;
  for (std::size_t k = 0; k < pills.size(); ++k) {
    const Pill& q = pills[k];
    if (cx > q.x0 && cx < q.x1 && cy > q.y0 && cy < q.y1)
      return static_cast<int>(k);
  }
  return -1;
}

// The filled pills with light text among the pieces that are text or frame other ink. A pill
// that is one piece with its text (the text close to its edge) is then the box of that text, so
// that its line is as high as the text and enlarged as small text is.
std::vector<Pill> find_pills(std::vector<Piece>& pieces, const InkMap& ink,
                             const GreyImage& image) {
  const Sizes s = sizes_of(pieces);
  std::vector<Pill> pills;
  for (Piece& p : pieces) {
    if (!p.text() && p.dropped != DropRule::kFrame)
      continue;
    const auto pill = pill_of(p, s, ink, image);
    if (!pill)
      continue;
    pills.push_back(*pill);
    int x0 = p.x1, y0 = p.y1, x1 = p.x0, y1 = p.y0;
    for (int y = p.y0; y <= p.y1; ++y) {
      const std::uint8_t* row = &image.pixels[static_cast<std::size_t>(y) * image.width];
      const auto in_fill = [&](int x) { return row[x] <= pill->fill + kInkContrast / 2; };
      int first = p.x0, last = p.x1;
      while (first <= p.x1 && !in_fill(first))
        ++first;
      while (last >= first && !in_fill(last))
        --last;
      for (int x = first; x <= last; ++x) {
        if (row[x] >= pill->fill + kInkContrast) {
          x0 = std::min(x0, x - 1);
          x1 = std::max(x1, x + 1);
          y0 = std::min(y0, y - 1);
          y1 = std::max(y1, y + 1);
        }
      }
    }
    if (p.text() && x0 <= x1)
      p = Piece{std::max(x0, p.x0), std::max(y0, p.y0), std::min(x1, p.x1),
                std::min(y1, p.y1), p.pixels,           p.dropped};
  }
  return pills;
}

}  // namespace

const char* drop_rule_name(DropRule rule) {
  switch (rule) {
    case DropRule::kText:
      return "text";
    case DropRule::kRule:
      return "rule";
    case DropRule::kBar:
      return "bar";
    case DropRule::kBlob:
      return "blob";
    case DropRule::kSpeck:
      return "speck";
    case DropRule::kFrame:
      return "frame";
    case DropRule::kEdgeColumn:
      return "edge column";
    case DropRule::kThinBand:
      return "thin band";
    case DropRule::kShape:
      return "shape";
    case DropRule::kInShape:
      return "in shape";
    case DropRule::kLineBar:
      return "line bar";
    case DropRule::kIcon:
      return "icon";
    case DropRule::kScrollBar:
      return "scroll bar";
    case DropRule::kMiddleDot:
      return "middle dot";
    case DropRule::kPattern:
      return "pattern";
    case DropRule::kStatusDot:
      return "status dot";
    case DropRule::kOutline:
      return "outline";
    case DropRule::kBoxEnd:
      return "box end";
    case DropRule::kEdgeRow:
      return "edge row";
    case DropRule::kCheckMark:
      return "check mark";
    case DropRule::kSideIcon:
      return "side icon";
    case DropRule::kShapeRim:
      return "shape rim";
    case DropRule::kSolidIcon:
      return "solid icon";
    case DropRule::kStackedColumn:
      return "stacked column";
    case DropRule::kChevron:
      return "chevron";
  }
  return "?";
}

FrameAnalysis analyse_frame(const GreyImage& image) {
  FrameAnalysis frame;
  frame.rules = find_rules(image);
  if (image.width <= 0 || image.height <= 0)
    return frame;
  frame.ink = find_ink(image);
  std::vector<Piece>& pieces = frame.ink.pieces;
  drop_non_text(frame.ink, image);
  frame.pills = find_pills(pieces, frame.ink, image);
  // The text pieces by the row of their centre, each row in the pieces' order.
  std::vector<int> row_start(static_cast<std::size_t>(image.height) + 1, 0);
  for (const Piece& p : pieces) {
    if (p.text())
      ++row_start[(p.y0 + p.y1) / 2 + 1];
  }
  for (int y = 0; y < image.height; ++y)
    row_start[y + 1] += row_start[y];
  std::vector<int> by_row(static_cast<std::size_t>(row_start.back()));
  {
    std::vector<int> fill(row_start.begin(), row_start.end() - 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].text())
        by_row[fill[(pieces[i].y0 + pieces[i].y1) / 2]++] = static_cast<int>(i);
    }
  }
  std::vector<bool> in_line(pieces.size(), false);
  const Sizes sizes = sizes_of(pieces);
  for (const Band& band : find_bands(pieces, frame.rules)) {
    std::vector<int> row;
    for (int k = row_start[band.y0]; k < row_start[band.y1 + 1]; ++k) {
      if (centre_within(pieces[by_row[k]], band))
        row.push_back(by_row[k]);
    }
    if (row.empty())
      continue;
    // The pieces' order within the band, as they were found.
    std::sort(row.begin(), row.end());
    for (int i : row)
      in_line[i] = true;
    std::sort(row.begin(), row.end(), [&](int a, int b) { return pieces[a].x0 < pieces[b].x0; });
    if (is_line_bar(pieces, row, sizes)) {
      pieces[row.front()].dropped = DropRule::kLineBar;
      row.erase(row.begin());
    }
    int line_height = band.y1 - band.y0 + 1;
    if (drop_edge_slivers(pieces, row, image.height, sizes)) {
      if (row.empty())
        continue;
      const Piece box = span_of(pieces, row, 0, row.size());
      line_height = box.height();
    }
    const int split = 3 * line_height;
    // The ink map reaches one pixel past the ink on each side.
    const auto add = [&](const Piece& box, bool joins_next) {
      const int left = std::min(box.x0 + 1, box.x1), right = std::max(box.x1 - 1, box.x0);
      const int top = std::min(box.y0 + 1, box.y1), bottom = std::max(box.y1 - 1, box.y0);
      frame.lines.push_back(LineBox{left, top, right - left + 1, bottom - top + 1, joins_next});
    };
    const auto add_sized = [&](const std::vector<int>& part, bool joins_next) {
      const std::size_t at = size_split(pieces, part, line_height);
      if (at == 0) {
        add(span_of(pieces, part, 0, part.size()), joins_next);
        return;
      }
      add(span_of(pieces, part, 0, at), true);
      add(span_of(pieces, part, at, part.size()), joins_next);
    };
    // Words a line height apart or more (a count and the action after it, a line's number and
    // its code) are read apart and joined: the engine reads such a gap as a quote mark.
    const auto add_part = [&](const std::vector<int>& part, bool joins_next) {
      std::vector<int> words;
      int right = pieces[part.front()].x1;
      for (int i : part) {
        const Piece& p = pieces[i];
        if (!words.empty() && (p.x0 - right - 1) * 10 >= limits::kWideGapTenths * line_height) {
          add_sized(words, true);
          words.clear();
        }
        words.push_back(i);
        right = std::max(right, p.x1);
      }
      add_sized(words, joins_next);
    };
    // Cut at the middle dots between words, each part read alone and the dot put back; a pill's
    // text is read apart from the text beside it, and joined.
    const auto add_segment = [&](const std::vector<int>& segment) {
      const std::size_t first = frame.lines.size();
      const bool covered = under_floating_shape(pieces, segment, frame.pills, frame.ink, image);
      std::vector<int> part;
      int part_pill = -1;
      const auto flush = [&](bool joins_next) {
        if (part_pill < 0)
          add_part(part, joins_next);
        else
          add(span_of(pieces, part, 0, part.size()), joins_next);
        part.clear();
      };
      for (std::size_t k = 0; k < segment.size(); ++k) {
        if (!part.empty() && is_middle_dot(pieces, segment, k, line_height, sizes)) {
          flush(true);
          pieces[segment[k]].dropped = DropRule::kMiddleDot;
          frame.lines.back().joiner = " \u00B7 ";
          continue;
        }
        const int pill = frame.pills.empty() ? -1 : pill_at(frame.pills, pieces[segment[k]]);
        if (!part.empty() && pill != part_pill)
          flush(true);
        part.push_back(segment[k]);
        part_pill = pill;
      }
      flush(false);
      for (std::size_t k = first; k < frame.lines.size(); ++k)
        frame.lines[k].covered = covered;
    };
    // Small icons at a segment's ends, or before a group of its text, are pictures beside it.
    const auto add_text = [&](std::vector<int>& segment) {
      if (is_end_chevron(pieces, segment, frame.ink, image.width, sizes)) {
        pieces[segment.back()].dropped = DropRule::kChevron;
        segment.pop_back();
        if (segment.empty())
          return;
      }
      for (const bool last : {false, true}) {
        if (is_side_icon(pieces, segment, last)) {
          const auto at = last ? segment.end() - 1 : segment.begin();
          pieces[*at].dropped = DropRule::kSideIcon;
          segment.erase(at);
        }
      }
      // The groups an icon sets off are read apart, as their gap would be read as spaces, and
      // joined.
      std::vector<int> text;
      for (std::size_t k = 0; k < segment.size(); ++k) {
        if (!is_group_icon(pieces, segment, k)) {
          text.push_back(segment[k]);
          continue;
        }
        pieces[segment[k]].dropped = DropRule::kSideIcon;
        if (!text.empty()) {
          add_segment(text);
          frame.lines.back().joins_next = true;
          text.clear();
        }
      }
      add_segment(text);
    };
    std::vector<int> segment;
    int right = pieces[row.front()].x1;
    for (int i : row) {
      const Piece& p = pieces[i];
      if (p.x0 - right > split) {
        add_text(segment);
        segment.clear();
      }
      segment.push_back(i);
      right = segment.size() == 1 ? p.x1 : std::max(right, p.x1);
    }
    add_text(segment);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text() && !in_line[i])
      pieces[i].dropped = DropRule::kThinBand;
  }
  return frame;
}

std::vector<LineBox> find_text_lines(const GreyImage& image) {
  return analyse_frame(image).lines;
}

std::array<int, kDropRuleCount> count_dropped(const FrameAnalysis& frame) {
  std::array<int, kDropRuleCount> counts{};
  for (const Piece& p : frame.ink.pieces)
    ++counts[static_cast<std::size_t>(p.dropped)];
  return counts;
}

}  // namespace bm::native::system
