#include "recognition/line_assembly.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

namespace bm::recognition {

namespace {

// A share of the grey range as grey levels.
int grey_levels(double share) {
  return static_cast<int>(std::lround(share * 255));
}

bool is_latin(const std::string& c) {
  return c.size() == 1 && c[0] > ' ' && static_cast<unsigned char>(c[0]) < 0x80;
}

// The mean confidence of characters [first, last).
float mean_confidence(const std::vector<ReadCharacter>& cs, std::size_t first, std::size_t last) {
  if (first >= last)
    return 0;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i)
    sum += cs[i].confidence;
  return static_cast<float>(sum / static_cast<double>(last - first));
}

// The widest gap in the ink between x positions a and b (px of the frame); 0 when none.
int widest_gap_between(const std::vector<Gap>& gaps, double a, double b) {
  int widest = 0;
  for (const Gap& g : gaps) {
    const double mid = (g.start + g.end) / 2.0;
    if (mid > a && mid < b)
      widest = std::max(widest, g.end - g.start);
  }
  return widest;
}

// The darkest and lightest grey of a box, and the level below which a pixel is ink.
struct Ink {
  int lo = 255;
  int hi = 0;
  double level = 0;
};

Ink ink_of(const GreyFrame& frame, const Box& box, const Settings& settings) {
  Ink ink;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const int v = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
      ink.lo = std::min(ink.lo, v);
      ink.hi = std::max(ink.hi, v);
    }
  ink.level = ink.hi - settings.ink_share * (ink.hi - ink.lo);
  return ink;
}

// The grey levels along a box's four sides.
std::vector<int> edge_pixels(const GreyFrame& frame, const Box& box) {
  const auto at = [&](int x, int y) {
    return static_cast<int>(frame.pixels[static_cast<std::size_t>(y) * frame.width + x]);
  };
  std::vector<int> edge;
  for (int x = box.x; x < box.x + box.width; ++x) {
    edge.push_back(at(x, box.y));
    edge.push_back(at(x, box.y + box.height - 1));
  }
  for (int y = box.y; y < box.y + box.height; ++y) {
    edge.push_back(at(box.x, y));
    edge.push_back(at(box.x + box.width - 1, y));
  }
  return edge;
}

// The bounds of a box's ink, dark on light or light on dark (a dark panel's text), as the ground
// along the box's edge says; the box itself when it has none.
Box ink_box(const GreyFrame& frame, const Box& box, const Box& core, const Ink& ink,
            const Settings& settings) {
  if (ink.hi - ink.lo < grey_levels(settings.min_contrast))
    return box;
  const auto at = [&](int x, int y) {
    return static_cast<int>(frame.pixels[static_cast<std::size_t>(y) * frame.width + x]);
  };
  std::vector<int> edge = edge_pixels(frame, box);
  std::nth_element(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(edge.size() / 2),
                   edge.end());
  const int ground = edge[edge.size() / 2];
  const double step = settings.box_ink_share * (ink.hi - ink.lo);
  // The rows of the sure text, and those next to them while they hold ink: a neighbouring line's
  // ascenders or descenders past a row of ground are not this line's.
  const auto inked = [&](int y) {
    for (int x = box.x; x < box.x + box.width; ++x)
      if (std::abs(at(x, y) - ground) >= step)
        return true;
    return false;
  };
  int top = std::clamp(core.y, box.y, box.y + box.height - 1);
  int bottom = std::clamp(core.y + core.height - 1, top, box.y + box.height - 1);
  while (top > box.y && inked(top - 1))
    --top;
  while (bottom + 1 < box.y + box.height && inked(bottom + 1))
    ++bottom;
  int x0 = box.x + box.width, y0 = box.y + box.height, x1 = box.x - 1, y1 = box.y - 1;
  for (int y = top; y <= bottom; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      if (std::abs(at(x, y) - ground) >= step) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    }
  if (x1 < x0)
    return box;
  return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Whether columns [x0, x1) of a box lie on a filled shape: at least `fill` of the pixels within
// the bounds of the shape's pixels are (text on a badge, an avatar, a logo's square): pixels as
// dark as ink, or in a dark theme's frame a little darker than the ground.
bool on_shape(const GreyFrame& frame, const Box& box, int x0, int x1, const Ink& ink,
              const Settings& settings) {
  const double fill = settings.shape_fill, dark_share = settings.dark_shape_share;
  x0 = std::max(x0, box.x);
  x1 = std::min(x1, box.x + box.width);
  if (x1 <= x0 || ink.hi - ink.lo < grey_levels(settings.min_contrast))
    return false;
  const double level = frame.inverted ? ink.hi - dark_share * (ink.hi - ink.lo) : ink.level;
  const auto marked = [&](int x, int y) {
    return frame.pixels[static_cast<std::size_t>(y) * frame.width + x] < level;
  };
  // Within the bounds of the marked pixels: a shape fills them, a glyph's strokes do not.
  int bx0 = x1, bx1 = x0 - 1, by0 = box.y + box.height, by1 = box.y - 1;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = x0; x < x1; ++x) {
      if (marked(x, y)) {
        bx0 = std::min(bx0, x);
        bx1 = std::max(bx1, x);
        by0 = std::min(by0, y);
        by1 = std::max(by1, y);
      }
    }
  // A shape stands taller than the text's letters and is about as wide as it is high.
  const int bw = bx1 - bx0 + 1, bh = by1 - by0 + 1;
  if (bx1 < bx0 || bh * 10 < box.height * 7 || bw * 2 < bh)
    return false;
  std::size_t filled = 0, all = 0;
  for (int y = by0; y <= by1; ++y)
    for (int x = bx0; x <= bx1; ++x) {
      ++all;
      filled += marked(x, y) ? 1 : 0;
    }
  return static_cast<double>(filled) >= fill * static_cast<double>(all);
}

// The patch a box lies on, when it is a small one of one colour of its own (a letter avatar's disc
// or rounded square): the box's edge is that colour all round, the patch ends within a box's height
// past each side on a ground that is one colour all round, it is about as wide as high, and the
// glyph on it is of the ground's side (light on a dark disc on a light ground, or the reverse).
std::optional<Box> on_patch(const GreyFrame& frame, const Box& glyph, const Settings& settings) {
  const int differ = grey_levels(settings.patch_contrast);
  const int same = grey_levels(settings.patch_evenness);
  // A ring just outside the box: the detector's box can hug the glyph.
  const int m = std::max(2, glyph.height / 8);
  const Box box{glyph.x - m, glyph.y - m, glyph.width + 2 * m, glyph.height + 2 * m};
  if (glyph.width < 4 || glyph.height < 4 || box.x < 0 || box.y < 0 ||
      box.x + box.width > frame.width || box.y + box.height > frame.height)
    return std::nullopt;
  const auto at = [&](int x, int y) {
    return static_cast<int>(frame.pixels[static_cast<std::size_t>(y) * frame.width + x]);
  };
  std::vector<int> edge = edge_pixels(frame, box);
  std::vector<int> sorted = edge;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const int patch = sorted[sorted.size() / 2];
  const auto flat =
      std::count_if(edge.begin(), edge.end(), [&](int v) { return std::abs(v - patch) <= same; });
  if (static_cast<double>(flat) < settings.patch_edge_share * static_cast<double>(edge.size()))
    return std::nullopt;
  // From the middle of each side outward: where the patch ends, and the ground past it.
  const int mx = box.x + box.width / 2, my = box.y + box.height / 2;
  struct Side {
    int x, y, dx, dy;
  };
  const Side sides[] = {{box.x - 1, my, -1, 0},
                        {box.x + box.width, my, 1, 0},
                        {mx, box.y - 1, 0, -1},
                        {mx, box.y + box.height, 0, 1}};
  int ends[4] = {}, grounds[4] = {};
  for (int s = 0; s < 4; ++s) {
    const Side& d = sides[s];
    const auto inside = [&](int k) {
      const int x = d.x + d.dx * k, y = d.y + d.dy * k;
      return x >= 0 && y >= 0 && x < frame.width && y < frame.height;
    };
    const auto value = [&](int k) { return at(d.x + d.dx * k, d.y + d.dy * k); };
    int k = 0;
    while (k <= box.height && inside(k) && std::abs(value(k) - patch) < differ)
      ++k;
    // Past a pixel of the patch's rim, two of the ground.
    if (k > box.height || !inside(k + 2))
      return std::nullopt;
    const int a = value(k + 1), b = value(k + 2);
    if (std::abs(a - patch) < differ || std::abs(b - patch) < differ || std::abs(a - b) > same)
      return std::nullopt;
    ends[s] = k;
    grounds[s] = b;
  }
  const auto [glo, ghi] = std::minmax_element(std::begin(grounds), std::end(grounds));
  if (*ghi - *glo > same)
    return std::nullopt;
  const int w = box.width + ends[0] + ends[1], h = box.height + ends[2] + ends[3];
  if (w > settings.patch_aspect * h || h > settings.patch_aspect * w)
    return std::nullopt;
  // The glyph: pixels unlike the patch, on the ground's side of it rather than the other.
  const int ground = grounds[0];
  std::size_t toward = 0, away = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const int v = at(x, y);
      if (std::abs(v - patch) < differ)
        continue;
      ((v - patch > 0) == (ground - patch > 0) ? toward : away) += 1;
    }
  if (toward == 0 || away * 4 >= toward)
    return std::nullopt;
  return Box{box.x - ends[0], box.y - ends[2], w, h};
}

// Characters that the recogniser reads pictures as: outlines (a box, a circle), ticks,
// hearts, stars anywhere; chevrons and crosses at a line's ends only (in text they are
// operators).
bool is_picture_character(const std::string& c, bool at_end) {
  static const char* const kShapes[] = {"口", "囗", "□", "■", "○", "●", "◎", "〇", "◯", "◇",
                                        "◆",  "△",  "▲", "▽", "▼", "▷", "▶", "◁",  "◀", "√",
                                        "✓",  "✔",  "♡", "♥", "☆", "★", "❤", "⊙",  "⊕"};
  static const char* const kEndShapes[] = {">", "<", "》", "《", "〉", "〈",
                                           "›", "‹", "×",  "✕",  "✗"};
  if (std::find(std::begin(kShapes), std::end(kShapes), c) != std::end(kShapes))
    return true;
  return at_end &&
         std::find(std::begin(kEndShapes), std::end(kEndShapes), c) != std::end(kEndShapes);
}

bool is_tick(const std::string& c) {
  static const char* const kTicks[] = {"√", "✓", "✔", "/", "v", "V"};
  return std::find(std::begin(kTicks), std::end(kTicks), c) != std::end(kTicks);
}

// Characters whose glyphs a face may draw alike: a digit like a letter ("0" and "O", "1" and
// "l", "9" and "g"), a letter like a digit, a letter like its other case in size alone.
bool digit_like_letter(char digit, const std::string& letter) {
  if (letter.size() != 1)
    return false;
  const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(letter[0])));
  return (digit == '0' && l == 'o') || (digit == '1' && (l == 'l' || l == 'i')) ||
         (digit == '9' && (l == 'g' || l == 'q'));
}
bool letter_like_digit(char c) {
  return c == 'o' || c == 'O' || c == 'l' || c == 'I' || c == 'i' || c == 'g';
}
bool case_by_size(char c) {
  const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == 'c' || l == 'o' || l == 's' || l == 'u' || l == 'v' || l == 'w' || l == 'x' ||
         l == 'z';
}

bool ascii_alpha(const std::string& c) {
  return c.size() == 1 && std::isalpha(static_cast<unsigned char>(c[0]));
}
bool ascii_digit(const std::string& c) {
  return c.size() == 1 && std::isdigit(static_cast<unsigned char>(c[0]));
}

// Each word read as the kind of characters it is made of: in a word of letters, a digit the
// recogniser also saw as a letter is that letter ("INF0", "1ogin", "r0ot"); in a number, a letter
// it also saw as a digit is that digit; in a word of one case, a letter that differs from it in
// size alone is of that case ("GNu", "LinuX"). A word is a run of ASCII letters and digits with
// no space before any but its first (`spaced`).
void read_words(std::vector<ReadCharacter>& cs, const std::vector<bool>& spaced) {
  for (std::size_t first = 0; first < cs.size();) {
    std::size_t last = first;
    while (last < cs.size() && (ascii_alpha(cs[last].text) || ascii_digit(cs[last].text)) &&
           (last == first || !spaced[last]))
      ++last;
    if (last == first) {
      ++first;
      continue;
    }
    int token_letters = 0, token_digits = 0;
    for (std::size_t i = first; i < last; ++i) {
      token_letters += ascii_alpha(cs[i].text) ? 1 : 0;
      token_digits += ascii_digit(cs[i].text) ? 1 : 0;
    }
    if (token_letters == 1 && token_digits >= 2) {
      for (std::size_t i = first + 1; i + 1 < last; ++i) {
        if (ascii_alpha(cs[i].text) && letter_like_digit(cs[i].text[0]) && ascii_digit(cs[i].other))
          cs[i].text = cs[i].other;
      }
      first = last;
      continue;
    }
    // A version's digits after a small word ("libsoup2", "mesa0") are the number they are.
    std::size_t end = last;
    const bool has_lower = std::any_of(
        cs.begin() + static_cast<std::ptrdiff_t>(first),
        cs.begin() + static_cast<std::ptrdiff_t>(last),
        [](const ReadCharacter& c) { return std::islower(static_cast<unsigned char>(c.text[0])); });
    while (has_lower && end > first && ascii_digit(cs[end - 1].text))
      --end;
    int letters = 0, digits = 0, upper = 0, lower = 0;
    for (std::size_t i = first; i < end; ++i) {
      const char c = cs[i].text[0];
      letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
      digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
      upper += std::isupper(static_cast<unsigned char>(c)) ? 1 : 0;
      lower += std::islower(static_cast<unsigned char>(c)) ? 1 : 0;
    }
    // Digits in a word of letters: each one the recogniser also saw as a letter.
    const bool all_like_letters =
        std::all_of(cs.begin() + static_cast<std::ptrdiff_t>(first),
                    cs.begin() + static_cast<std::ptrdiff_t>(end), [](const ReadCharacter& c) {
                      return ascii_alpha(c.text) || digit_like_letter(c.text[0], c.other);
                    });
    // A word that goes on a number ("9.0ms") starts with no letter.
    const bool after_number =
        first >= 2 && !spaced[first] &&
        (cs[first - 1].text == "." || cs[first - 1].text == "," || cs[first - 1].text == ":") &&
        ascii_digit(cs[first - 2].text);
    if (digits > 0 && letters >= 2 && letters >= 2 * digits && all_like_letters) {
      for (std::size_t i = first; i < end; ++i) {
        if (!ascii_digit(cs[i].text))
          continue;
        const char other = cs[i].other[0];
        const bool inside = i > first && i + 1 < end;
        // At a word's start: a capital before small letters, or a longer word's first letter
        // (a number's unit, "1ms", stays).
        const bool starts = i == first && i + 1 < end && !after_number &&
                            std::islower(static_cast<unsigned char>(cs[i + 1].text[0])) &&
                            (std::isupper(static_cast<unsigned char>(other)) || letters >= 3);
        // At a word's end, in capitals only ("mesa0" and "gir1" stay).
        const bool ends = i + 1 == end && i > first && lower == 0 &&
                          std::isupper(static_cast<unsigned char>(other));
        if (!(inside || starts || ends))
          continue;
        // A capital beside a capital ("i0S" is "iOS").
        const auto upper_at = [&](std::size_t k) {
          return k >= first && k < end && std::isupper(static_cast<unsigned char>(cs[k].text[0]));
        };
        const bool capital = i > first && (upper_at(i - 1) || upper_at(i + 1));
        cs[i].text.assign(
            1,
            capital ? static_cast<char>(std::toupper(static_cast<unsigned char>(other))) : other);
      }
    } else if (digits == 0 && letters >= 3 && end == last) {
      // The word's last letter only: inside a word, a capital begins a name's part ("KevinZhou").
      const std::size_t i = last - 1;
      const char c = cs[i].text[0];
      const char other = cs[i].other.size() == 1 ? cs[i].other[0] : 0;
      const bool is_upper = std::isupper(static_cast<unsigned char>(c)) != 0;
      if (case_by_size(c) && other != c &&
          std::tolower(static_cast<unsigned char>(other)) ==
              std::tolower(static_cast<unsigned char>(c))) {
        // The word's other letters, its first aside when it is a capital.
        const bool first_upper = std::isupper(static_cast<unsigned char>(cs[first].text[0])) != 0;
        const int others_upper = upper - (is_upper ? 1 : 0);
        const int others_lower = lower - (is_upper ? 0 : 1);
        if ((is_upper && others_lower >= 2 && others_upper == (first_upper ? 1 : 0)) ||
            (!is_upper && others_lower == 0 && others_upper >= 2))
          cs[i].text.assign(1, other);
      }
    }
    first = last;
  }
}

// Marks that end a sentence or a clause, and marks that open one or a list's item.
bool closes(const std::string& c) {
  static const char* const kMarks[] = {".", ",",  ";",  ":",  "!",  "?",  ")",  "\"",
                                       "'", "。", "，", "；", "：", "！", "？", "）",
                                       "”", "’",  "、", "…",  "」", "》"};
  return std::find(std::begin(kMarks), std::end(kMarks), c) != std::end(kMarks);
}
bool opens(const std::string& c) {
  static const char* const kMarks[] = {"(",  "\"", "'",  "（", "“", "‘", "「",
                                       "《", "[",  "【", "-",  "*", "+"};
  return std::find(std::begin(kMarks), std::end(kMarks), c) != std::end(kMarks);
}

// A box's reading on its way to a line, with its characters counted.
struct Part {
  RecognizedLine line;  // its box: the ink in the detector's box
  std::size_t characters = 0;
  Box grown;                  // the detector's box
  Box core;                   // the detector's sure pixels
  bool icon = false;          // a character or two on a filled shape
  std::optional<Box> avatar;  // the patch of its own colour a character or two lie on
};

Box united(const Box& a, const Box& b) {
  const int x1 = std::max(a.x + a.width, b.x + b.width);
  const int y1 = std::max(a.y + a.height, b.y + b.height);
  const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
  return Box{x, y, x1 - x, y1 - y};
}

double centre(const Box& b) {
  return b.y + b.height / 2.0;
}

// Two parts lie on one row when each one's centre lies within the other's middle half.
bool same_row(const Box& a, const Box& b, double share) {
  const double d = std::abs(centre(a) - centre(b));
  return d < share * a.height && d < share * b.height;
}

// Whether the ink of the lower of two boxes lies within the other's height, a pixel either way,
// and is at least half as high (a bubble's small time beside its text's last line).
bool within_height(const Box& a, const Box& b) {
  const Box& tall = a.height >= b.height ? a : b;
  const Box& small = a.height >= b.height ? b : a;
  return small.height * 2 >= tall.height && small.y + 1 >= tall.y &&
         small.y + small.height <= tall.y + tall.height + 1;
}

// Whether a line's ink reaches the frame's top or bottom row: a box grown past the ink can reach
// the edge while its text is whole.
bool cut_by_edge(const GreyFrame& frame, const Box& box, const Settings& settings) {
  if (box.y > 0 && box.y + box.height < frame.height)
    return false;
  int lo = 255, hi = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const int v = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  const double ink = hi - settings.ink_share * (hi - lo);
  for (int y : {0, frame.height - 1}) {
    if (y < box.y || y >= box.y + box.height)
      continue;
    for (int x = box.x; x < box.x + box.width; ++x)
      if (frame.pixels[static_cast<std::size_t>(y) * frame.width + x] < ink)
        return true;
  }
  return false;
}

// Whether a pixel stands out from those on both sides of it (two away) by more than `step`, all
// darker or all lighter: a pixel of a thin rule.
bool stands_out(int v, int a, int b, int step) {
  return (v + step < a && v + step < b) || (v > a + step && v > b + step);
}

// The rows of a frame that are rules: thin lines across most of its width (a sticky header's
// border, a card's edge), darker or lighter than the rows two above and two below.
std::vector<bool> find_rules(const GreyFrame& frame, const Settings& settings) {
  const int step = grey_levels(settings.rule_step);
  std::vector<bool> rules(static_cast<std::size_t>(frame.height), false);
  const auto at = [&](int x, int y) {
    return static_cast<int>(frame.pixels[static_cast<std::size_t>(y) * frame.width + x]);
  };
  for (int y = 2; y + 2 < frame.height; ++y) {
    int across = 0;
    for (int x = 0; x < frame.width; ++x) {
      const int v = at(x, y), up = at(x, y - 2), down = at(x, y + 2);
      across += stands_out(v, up, down, step);
    }
    rules[static_cast<std::size_t>(y)] = across * 10 >= frame.width * 6;
  }
  return rules;
}

// Whether a rule crosses a line's box with the line's ink against it: the rest of the line is
// hidden behind whatever the rule bounds.
// Ink is looked for in the columns of the sure text (`core`): a cell's own borders beside it are
// no text.
bool cut_by_rule(const GreyFrame& frame, const Box& box, const Box& core,
                 const std::vector<bool>& rules, const Settings& settings) {
  const Ink ink = ink_of(frame, box, settings);
  const int step = grey_levels(settings.rule_step);
  if (ink.hi - ink.lo < grey_levels(settings.min_contrast))
    return false;
  const int cx0 = std::max(box.x, core.x);
  const int cx1 = std::min(box.x + box.width, core.x + core.width);
  auto inked = [&](int y) {
    if (y < box.y || y >= box.y + box.height || rules[static_cast<std::size_t>(y)])
      return false;
    int n = 0;
    for (int x = cx0; x < cx1; ++x)
      n += frame.pixels[static_cast<std::size_t>(y) * frame.width + x] < ink.level;
    return n >= 2 && n * 2 < box.width;
  };
  // A rule through the text itself (a divider's line on both sides of its label) is no edge.
  auto across_box = [&](int y) {
    int n = 0;
    for (int x = box.x; x < box.x + box.width; ++x) {
      const int v = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
      const int up = frame.pixels[static_cast<std::size_t>(y - 2) * frame.width + x];
      const int down = frame.pixels[static_cast<std::size_t>(y + 2) * frame.width + x];
      n += stands_out(v, up, down, step);
    }
    return n * 10 >= box.width * 3;
  };
  for (int y = box.y; y < box.y + box.height; ++y) {
    if (rules[static_cast<std::size_t>(y)] && (inked(y - 1) || inked(y + 1)) && across_box(y))
      return true;
  }
  return false;
}

// Whether a vertical rule (a column's border, as a table's cells have) stands between two boxes
// of one row, between their sure pixels: a thin column darker or lighter than those two to each
// side, down the whole height of both and half as much again above and below.
bool rule_between(const GreyFrame& frame, const Box& left, const Box& right,
                  const Settings& settings) {
  const int step = grey_levels(settings.rule_step);
  // Past the text's own height, as a cell's border runs and an icon's outline does not.
  const int reach = std::max(left.height, right.height) / 2;
  const int y0 = std::max(0, std::min(left.y, right.y) - reach);
  const int y1 =
      std::min(frame.height, std::max(left.y + left.height, right.y + right.height) + reach);
  const auto at = [&](int x, int y) {
    return static_cast<int>(frame.pixels[static_cast<std::size_t>(y) * frame.width + x]);
  };
  for (int x = std::max(2, left.x + left.width); x < right.x && x + 2 < frame.width; ++x) {
    bool whole = true;
    for (int y = y0; y < y1 && whole; ++y) {
      const int v = at(x, y), l = at(x - 2, y), r = at(x + 2, y);
      whole = stands_out(v, l, r, step);
    }
    if (whole)
      return true;
  }
  return false;
}

// The parts of each row joined left to right into one line, as sure as its parts are on average,
// character for character; rows top to bottom. A line touching the frame's top or bottom edge
// is cut by it.
// Whether a line's text is a count: digits, maybe with a separator or a unit.
bool is_count(const std::string& text) {
  bool digit = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
      ++i;
    } else if (c == ',' || c == '.' || c == 'k' || c == 'K') {
      ++i;
    } else if (text.compare(i, 3, "万") == 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return digit;
}

// A count stacked in a narrow column beside two rows of text, at neither row (a vote column's
// count under its arrow): a control, not a line of the text beside it.
bool stacked_count(const Part& p, const std::vector<Part>& parts, const Settings& settings) {
  if (static_cast<double>(p.characters) > settings.stacked_count_characters ||
      !is_count(p.line.text))
    return false;
  const Box& b = p.grown;
  bool above = false, below = false;
  for (const Part& q : parts) {
    const Box& o = q.grown;
    if (&q == &p || o.x < b.x + b.width)
      continue;
    // A cell of a table's row, with text beside it at its own row.
    if (same_row(b, o, settings.row_overlap))
      return false;
    const bool overlaps = o.y < b.y + b.height && b.y < o.y + o.height;
    if (!overlaps)
      continue;
    above = above || centre(o) < centre(b);
    below = below || centre(o) > centre(b);
  }
  return above && below;
}

std::vector<RecognizedLine> join_rows(std::vector<Part> parts, const GreyFrame& frame,
                                      const Settings& settings) {
  {
    std::vector<bool> drop(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
      drop[i] = stacked_count(parts[i], parts, settings);
    std::vector<Part> kept;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (!drop[i])
        kept.push_back(std::move(parts[i]));
    parts = std::move(kept);
  }
  {
    // A letter avatar before a name: the line right of it, beside its height, is the name.
    const auto named = [&](const Part& p) {
      if (!p.avatar)
        return false;
      const Box& b = *p.avatar;
      return std::any_of(parts.begin(), parts.end(), [&](const Part& q) {
        const Box& o = q.grown;
        return !q.avatar && o.x >= b.x + b.width / 2 && o.x <= b.x + b.width + b.height / 2 &&
               o.y < b.y + b.height && b.y < o.y + o.height;
      });
    };
    std::vector<bool> drop(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
      drop[i] = named(parts[i]);
    std::vector<Part> kept;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (!drop[i])
        kept.push_back(std::move(parts[i]));
    parts = std::move(kept);
  }
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
    return centre(a.line.box) < centre(b.line.box);
  });
  const std::vector<bool> rules = find_rules(frame, settings);
  std::vector<std::vector<Part>> rows;
  for (Part& p : parts) {
    if (!rows.empty() && std::any_of(rows.back().begin(), rows.back().end(), [&](const Part& q) {
          return same_row(q.line.box, p.line.box, settings.row_overlap) ||
                 within_height(q.line.box, p.line.box);
        }))
      rows.back().push_back(std::move(p));
    else
      rows.push_back({std::move(p)});
  }
  std::vector<RecognizedLine> lines;
  for (auto& row : rows) {
    // A character or two on a filled shape beside other text in the row is an icon's symbol.
    if (row.size() > 1 &&
        !std::all_of(row.begin(), row.end(), [](const Part& p) { return p.icon; }))
      row.erase(std::remove_if(row.begin(), row.end(), [](const Part& p) { return p.icon; }),
                row.end());
    std::stable_sort(row.begin(), row.end(),
                     [](const Part& a, const Part& b) { return a.line.box.x < b.line.box.x; });
    // A column's border between two parts (a table's cells) keeps them lines of their own.
    std::vector<std::vector<Part*>> cells(1);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0 && rule_between(frame, row[i - 1].core, row[i].core, settings))
        cells.emplace_back();
      cells.back().push_back(&row[i]);
    }
    for (const auto& cell : cells) {
      RecognizedLine line = cell.front()->line;
      Box grown = cell.front()->grown;
      Box core = cell.front()->core;
      double weighted = line.confidence * static_cast<double>(cell.front()->characters);
      std::size_t count = cell.front()->characters;
      for (std::size_t i = 1; i < cell.size(); ++i) {
        const RecognizedLine& p = cell[i]->line;
        line.text += ' ';
        line.text += p.text;
        weighted += p.confidence * static_cast<double>(cell[i]->characters);
        count += cell[i]->characters;
        line.box = united(line.box, p.box);
        grown = united(grown, cell[i]->grown);
        core = united(core, cell[i]->core);
      }
      line.confidence =
          static_cast<float>(weighted / static_cast<double>(std::max<std::size_t>(1, count)));
      if (cut_by_edge(frame, grown, settings) || cut_by_rule(frame, grown, core, rules, settings))
        line.confidence *= static_cast<float>(settings.cut_line_factor);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace

std::vector<Gap> ink_gaps(const GreyFrame& frame, const Box& box, const Settings& settings) {
  int lo = 255, hi = 0;
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x) {
      const int v = frame.pixels[static_cast<std::size_t>(y) * frame.width + x];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  std::vector<Gap> gaps;
  if (hi - lo < grey_levels(settings.min_contrast))
    return gaps;
  const double ink = hi - settings.ink_share * (hi - lo);
  int start = -1;
  bool seen_ink = false;
  for (int x = box.x; x < box.x + box.width; ++x) {
    bool has_ink = false;
    for (int y = box.y; y < box.y + box.height && !has_ink; ++y)
      has_ink = frame.pixels[static_cast<std::size_t>(y) * frame.width + x] < ink;
    if (has_ink) {
      if (start >= 0 && seen_ink)
        gaps.push_back(Gap{start, x});
      start = -1;
      seen_ink = true;
    } else if (start < 0) {
      start = x;
    }
  }
  return gaps;
}

std::vector<RecognizedLine> assemble_lines(const std::vector<BoxReading>& readings,
                                           const GreyFrame& frame, const Settings& settings) {
  std::vector<Part> parts;
  for (const BoxReading& r : readings) {
    std::vector<ReadCharacter> cs;
    for (const ReadCharacter& c : r.characters) {
      if (c.text == " " && (cs.empty() || cs.back().text == " "))
        continue;
      cs.push_back(c);
    }
    while (!cs.empty() && cs.back().text == " ")
      cs.pop_back();
    if (cs.empty())
      continue;
    const Box& box = r.box.box;
    const double unit = box.height;
    const Ink ink = ink_of(frame, box, settings);
    const std::vector<Gap> gaps = ink_gaps(frame, box, settings);
    // The columns of character i: halfway to its neighbours.
    auto span_of = [&](std::size_t i) {
      const double left = i == 0 ? box.x : (cs[i - 1].x + cs[i].x) / 2;
      const double right = i + 1 == cs.size() ? box.x + box.width : (cs[i].x + cs[i + 1].x) / 2;
      return std::pair{static_cast<int>(left), static_cast<int>(right)};
    };
    // The widest gap in the ink between a character and the next one that is not a space.
    auto gap_before = [&](std::size_t i) {
      std::size_t j = i;
      while (j > 0 && cs[j - 1].text == " ")
        --j;
      return j == 0 ? unit : widest_gap_between(gaps, cs[j - 1].x, cs[i].x) / unit;
    };
    auto gap_after = [&](std::size_t i) {
      std::size_t j = i + 1;
      while (j < cs.size() && cs[j].text == " ")
        ++j;
      return j == cs.size() ? unit : widest_gap_between(gaps, cs[i].x, cs[j].x) / unit;
    };
    // A picture among the characters: a character pictures are read as (a box, a circle, an
    // arrow, a tick) standing apart on both sides; at either end, an unsure one standing apart,
    // or one on a filled shape (a badge) where the rest is on the ground, or a logo's letter.
    const bool line_on_shape = on_shape(frame, box, box.x, box.x + box.width, ink, settings);
    auto picture_at = [&](std::size_t i) {
      if (cs[i].text == " ")
        return false;
      const double apart = std::min(gap_before(i), gap_after(i));
      const bool at_end = i == 0 || i + 1 == cs.size();
      if (cs.size() > 1 && is_picture_character(cs[i].text, at_end) &&
          apart >= settings.picture_gap)
        return true;
      if (!at_end || cs.size() < 2)
        return false;
      const double side = i == 0 ? gap_after(i) : gap_before(i);
      if (cs[i].confidence < settings.edge_piece_confidence && side >= settings.edge_piece_gap)
        return true;
      // A source's logo: its name's first character in a square, before the name.
      if (i == 0 && !is_latin(cs[0].text) && cs[0].text == cs[1].text &&
          gap_after(0) >= settings.picture_gap)
        return true;
      // A badge's count, an avatar's letter, an icon's symbol: on a filled shape, Latin or apart
      // from the rest (bold CJK glyphs fill as much).
      const auto [x0, x1] = span_of(i);
      return (is_latin(cs[i].text) || side >= settings.picture_gap) && !line_on_shape &&
             on_shape(frame, box, x0, x1, ink, settings);
    };
    // A sent message's read ticks after its time, read as "√", "/" or "v", apart from it.
    {
      std::size_t first = cs.size();
      while (first > 1 && is_tick(cs[first - 1].text))
        --first;
      if (first < cs.size() && first > 0 && gap_before(first) >= settings.picture_gap)
        cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(first), cs.end());
    }
    // A picture beside the text read as a character or two, as unsure as a short line of them
    // (a voice message's sound wave "-)", an emoji "oo"): the fewest characters at either end
    // that stand apart from the rest.
    for (const bool at_start : {false, true}) {
      std::vector<std::size_t> read;
      for (std::size_t i = 0; i < cs.size(); ++i)
        if (cs[i].text != " ")
          read.push_back(i);
      if (at_start)
        std::reverse(read.begin(), read.end());
      const auto most = static_cast<std::size_t>(std::max(0.0, settings.picture_characters));
      for (std::size_t n = 1; n <= most && n < read.size(); ++n) {
        const std::size_t inner = read[read.size() - n - 1], outer = read[read.size() - n];
        const double a = cs[std::min(inner, outer)].x, b = cs[std::max(inner, outer)].x;
        if (widest_gap_between(gaps, a, b) <
            std::max(settings.picture_gap, settings.latin_space_gap) * unit)
          continue;
        // Digits are a count, and a sentence's closing or opening marks are its own.
        double sum = 0;
        bool text = true;
        for (std::size_t k = read.size() - n; k < read.size(); ++k) {
          const std::string& c = cs[read[k]].text;
          sum += cs[read[k]].confidence;
          text = text && (ascii_digit(c) || (at_start ? opens(c) : closes(c)));
        }
        if (!text && sum / static_cast<double>(n) < settings.picture_confidence) {
          for (std::size_t k = read.size() - n; k < read.size(); ++k)
            cs[read[k]].text.assign(1, ' ');
        }
        break;
      }
    }
    for (bool changed = true; changed && !cs.empty();) {
      changed = false;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        if (picture_at(i)) {
          cs[i].text.assign(1, ' ');
          changed = true;
        }
      }
      std::vector<ReadCharacter> kept;
      for (const ReadCharacter& c : cs) {
        if (c.text == " " && (kept.empty() || kept.back().text == " "))
          continue;
        kept.push_back(c);
      }
      while (!kept.empty() && kept.back().text == " ")
        kept.pop_back();
      cs = std::move(kept);
    }
    if (cs.empty())
      continue;
    // A word's gap in the ink beside a Latin character is a space.
    std::vector<bool> spaced(cs.size(), false);
    for (std::size_t i = 1; i < cs.size(); ++i)
      spaced[i] = cs[i].text != " " && cs[i - 1].text != " " &&
                  (is_latin(cs[i - 1].text) || is_latin(cs[i].text)) &&
                  widest_gap_between(gaps, cs[i - 1].x, cs[i].x) >= settings.latin_space_gap * unit;
    read_words(cs, spaced);
    std::string text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].text == " ") {
        text += ' ';
        continue;
      }
      if (spaced[i])
        text += ' ';
      text += cs[i].text;
      ++count;
    }
    const float confidence = mean_confidence(cs, 0, cs.size());
    // A line too short and unsure to be text, or a letter or two on a filled shape (an avatar).
    const bool short_line = static_cast<double>(count) <= settings.picture_characters;
    // A line of picture characters alone (a chevron, a tick).
    if (std::all_of(cs.begin(), cs.end(), [](const ReadCharacter& c) {
          return c.text == " " || is_picture_character(c.text, true);
        }))
      continue;
    const bool latin_only = std::all_of(cs.begin(), cs.end(), [](const ReadCharacter& c) {
      return c.text == " " || is_latin(c.text);
    });
    if (short_line && (confidence < settings.picture_confidence || (latin_only && line_on_shape)))
      continue;
    parts.push_back(Part{
        RecognizedLine{std::move(text), confidence, ink_box(frame, box, r.box.core, ink, settings)},
        count, box, r.box.core, short_line && line_on_shape,
        short_line ? on_patch(frame, box, settings) : std::nullopt});
  }
  return join_rows(std::move(parts), frame, settings);
}

}  // namespace bm::recognition
