#include "native/system/line_finder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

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

int median_of(std::vector<int> v) {
  if (v.empty())
    return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The thresholds of the rules that leave ink out, in one place. Sizes are measured against the
// typical piece of the frame (the median height of pieces this high or more), so that text at
// any scale is judged alike.
namespace limits {
constexpr int kCountedHeight = 6;       // pieces lower than this do not set the typical height
constexpr int kMinTypical = 8;          // the typical height is at least this
constexpr int kMinThin = 5;             // thin: at most a third of typical, and at least this
constexpr int kRuleLength = 4;          // a rule is this many typical heights long or longer
constexpr int kMinBarWidth = 6;         // a bar is at most half of typical wide, at least this
constexpr int kTallTenths = 16;         // a bar or a frame is 1.6 typical heights high or more
constexpr int kFrameInkTenths = 4;      // a frame's ink covers at most 0.4 of its box
constexpr int kBlobHalves = 5;          // a blob is more than 2.5 typical heights high
constexpr int kSpeckRows = 1;           // text within this many typical heights above or below
constexpr int kSpeckColumns = 2;        // and this many to the left or right keeps a speck
constexpr int kEdgeSpeckWidth = 2;      // a speck this narrow in the first or last column
constexpr int kThinBandRows = 4;        // a band this high or lower alone is no line
constexpr int kShapeAspectTenths = 16;  // a shape's longer side is at most 1.6 times the other
constexpr int kShapeMaxTypical = 6;     // and at most this many typical heights
constexpr int kShapeFillShare = 4;      // a quarter or more of its middle is not ink
constexpr int kShapeRing = 3;           // the ground is read this many pixels around its box
constexpr int kShapeHigherTenths = 12;  // an empty shape is 1.2 typical heights high or more
constexpr int kLineBarWidth = 5;        // a line's bar of 3 pixels, as ink, or a quarter typical
constexpr int kLineBarGapThirds = 1;    // and a third of typical or more from the text after it
constexpr int kIconPeerTenths = 7;      // text beside an icon is under 0.7 of its height
constexpr int kIconReach = 3;           // looked for this many icon heights to each side
constexpr int kSizeGapTenths = 4;       // text of another size is 0.4 line heights or more apart
constexpr int kSizeRatioTenths = 13;    // and its height 1.3 times the other's or more apart
constexpr int kScrollBarReach = 1;      // a scroll bar lies within a typical height of the side
constexpr int kPatternReach = 4;        // a background's dots are at most this many typical apart
constexpr int kPatternCount = 12;       // and this many specks at least share the step
constexpr int kDotCentreTenths = 2;     // a middle dot's centre is within 0.2 line heights of
                                        // the middle of the glyphs beside it
constexpr int kDotSpacePercent = 25;    // and 0.25 line heights or more from them on both sides
constexpr int kDotLowTenths = 4;        // a status dot is 0.4 typical heights high or more
constexpr int kOutlineLowTenths = 9;    // an empty outline is 0.9 typical heights high or more
constexpr int kOutlineHighTypical = 3;  // and at most this many
constexpr int kOutlineApartHalves = 1;  // with no text within half a typical height beside it
constexpr int kBoxHighTypical = 3;      // two rules of a box are at most this many typical apart
constexpr int kBoxRuleEnds = 2;         // and their ends this many pixels or fewer
constexpr int kPillLowTenths = 8;       // a pill is 0.8 typical heights high or more
constexpr int kPillHighTypical = 2;     // and at most this many
constexpr int kPillEndColumns = 3;      // the columns inside its ends that are all fill
}  // namespace limits

// The sizes a frame's pieces are judged by.
struct Sizes {
  int typical = limits::kMinTypical;
  int thin = limits::kMinThin;
};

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

bool is_speck(const Piece& p, const Sizes& s) {
  return p.height() <= s.thin && p.width() <= s.thin;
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

// Whether `p` outlines a small filled shape: about as wide as high, at least as high as text and
// not far higher, with a fill (what is not ink in its middle) that stands out of the ground
// around it. A glyph that encloses others ("回") has the ground inside; a bubble is wider; a
// one-glyph bubble with a fill that contrasts with the page would count as a badge.
bool is_filled_shape(const Piece& p, const Sizes& s, const InkMap& ink, const GreyImage& image) {
  if (!about_square(p) || p.height() < s.typical ||
      p.height() > limits::kShapeMaxTypical * s.typical)
    return false;
  const int mx0 = p.x0 + p.width() / 4, mx1 = p.x1 - p.width() / 4;
  const int my0 = p.y0 + p.height() / 4, my1 = p.y1 - p.height() / 4;
  const Greys inside = greys_within(mx0, my0, mx1, my1, ink, image);
  const int middle = (mx1 - mx0 + 1) * (my1 - my0 + 1);
  if (inside.count == 0 || inside.count * limits::kShapeFillShare < middle)
    return false;
  const int ground = ground_around(p, ink, image);
  return ground >= 0 && std::abs(inside.median - ground) >= kInkContrast;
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

// Marks the pieces that are not text, each with the rule that left it out: rules, lone vertical
// bars, blobs far taller than text, specks with no text near them, and frames (bubble outlines,
// boxes, scroll bar thumbs) around other ink; then small filled shapes and what they hold
// (letter avatars, badges), lone tall pieces (icons), and the specks of the frame's first or
// last pixel column (a web view's edge), too thin to be a stroke, which would join the lines
// beside them.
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
  // Status dots, and empty outlines that stand apart from text (a star at a row's end, a check
  // box before its label): pictures that the engine reads as "®", "e" or "0".
  for (Piece& p : pieces) {
    if (p.text() && is_dot(p, s, ink, image))
      p.dropped = DropRule::kStatusDot;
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

struct Band {
  int y0, y1;  // inclusive
};

// Rows covered by text pieces, as bands; thin bands (a lone stroke, a dot) join a close
// neighbour or are dropped.
std::vector<Band> find_bands(const std::vector<Piece>& pieces, const std::vector<bool>& rules) {
  const int height = static_cast<int>(rules.size());
  std::vector<int> cover(static_cast<std::size_t>(height) + 1, 0);
  for (const Piece& p : pieces) {
    if (!p.text())
      continue;
    ++cover[p.y0];
    --cover[p.y1 + 1];
  }
  std::vector<Band> bands;
  int run = 0, start = -1;
  for (int y = 0; y < height; ++y) {
    run += cover[y];
    if (run > 0 && start < 0)
      start = y;
    if (run <= 0 && start >= 0) {
      bands.push_back({start, y - 1});
      start = -1;
    }
  }
  if (start >= 0)
    bands.push_back({start, height - 1});
  std::vector<int> heights;
  for (const Band& b : bands)
    heights.push_back(b.y1 - b.y0 + 1);
  const int typical = median_of(heights);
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
// speck as wide as high, alone in its columns, a space apart from the glyphs on both sides (no
// specks themselves) and at their middle height. A full stop sits low and, in code, close to the
// letters; a colon has a second dot under the first.
bool is_middle_dot(const std::vector<Piece>& pieces, const std::vector<int>& segment, std::size_t k,
                   int line_height, const Sizes& s) {
  const Piece& dot = pieces[segment[k]];
  if (k == 0 || k + 1 >= segment.size() || !is_speck(dot, s) ||
      std::abs(dot.width() - dot.height()) > 1)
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
    std::vector<int> row(by_row.begin() + row_start[band.y0],
                         by_row.begin() + row_start[band.y1 + 1]);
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
    const auto add_part = [&](const std::vector<int>& part, bool joins_next) {
      const std::size_t at = size_split(pieces, part, line_height);
      if (at == 0) {
        add(span_of(pieces, part, 0, part.size()), joins_next);
        return;
      }
      add(span_of(pieces, part, 0, at), true);
      add(span_of(pieces, part, at, part.size()), joins_next);
    };
    // Cut at the middle dots between words, each part read alone and the dot put back; a pill's
    // text is read apart from the text beside it, and joined.
    const auto add_segment = [&](const std::vector<int>& segment) {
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
    };
    std::vector<int> segment;
    int right = pieces[row.front()].x1;
    for (int i : row) {
      const Piece& p = pieces[i];
      if (p.x0 - right > split) {
        add_segment(segment);
        segment.clear();
      }
      segment.push_back(i);
      right = segment.size() == 1 ? p.x1 : std::max(right, p.x1);
    }
    add_segment(segment);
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
