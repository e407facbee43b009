#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "line_finder/grey_image.hpp"

namespace bm::native::system {

// The typical height in pixels of the text rows (bands of rows holding ink), 0 when none.
int estimate_text_height(const GreyImage& image);

// The rows that are rules: nine tenths or more of the row within 6 grey levels of its median,
// and that median 10 or more levels off the row above or below (a border, a divider, the edge
// of a header).
std::vector<bool> find_rules(const GreyImage& image);

// Whether at most one row lies between the ink rows top..bottom (inclusive) and the image's top
// or bottom edge or a rule, given one flag per row as find_rules gives; a rule that close on
// both sides is a band around the line and does not count.
bool touches_edge_or_rule(const std::vector<bool>& rules, int top, int bottom);

// Ink: a pixel whose 3 x 3 neighbourhood spans this many grey levels or more. Light fills of
// bubbles and bands stay below it against white; 12 px grey text reaches it.
inline constexpr int kInkContrast = 32;

// The rule that left a piece of ink out of the text, or kText for a piece that is text.
enum class DropRule {
  kText,
  kRule,        // a thin line far wider than text: a rule, an underline of a header
  kBar,         // a narrow upright bar: a quote's bar, a scroll bar
  kBlob,        // a blob far taller than text: a round avatar
  kSpeck,       // a speck with no text near it: a dotted border or background
  kFrame,       // a frame around other ink: a bubble's outline, a box
  kEdgeColumn,  // a speck in the frame's first or last pixel column
  kThinBand,    // ink of a band too thin to be a line and too far from one to join it
  kShape,       // a small filled disc or rounded square: a letter avatar, a count badge
  kInShape,     // ink inside such a shape: an avatar's initial, a badge's count
  kLineBar,     // an upright bar at a line's start, reaching past all its text: a quote's bar
  kIcon,        // a lone piece far taller than the text beside it: an icon by two lines
  kScrollBar,   // the parts of a fading scroll bar in a column of its own at the right side
  kMiddleDot,   // a dot at mid-height between words: a separator, read as "·" between the parts
  kPattern,     // a dot of a dotted background: like specks a regular step away on both axes
  kStatusDot,   // a plain filled disc or square lower than text: an unread mark, a presence dot
  kOutline,     // an empty outline apart from text: a star, a check box, a radio button
  kBoxEnd,      // ink beyond the ends of a box's two rules: the round ends of a field's border
  kEdgeRow,     // a sliver at the top or bottom edge beside text clear of it: a picture's cut end
  kCheckMark,   // a check mark lower than the glyph before it: a message's read receipt
  kSideIcon,    // a small icon apart from the text at a line's start or end: a pin, a bubble
  kShapeRim,    // a speck on the edge of an avatar or a badge: a piece of its faint rim
  kSolidIcon,   // a solid shape of one grey about text height: a filled heart, a play triangle
  kStackedColumn,  // a narrow column stacked beside two rows of text: a vote count under its arrow
  kChevron,        // a ">" at a row's end, a space or more after its text: a row that opens a page
};
inline constexpr std::size_t kDropRuleCount = 25;

// The rule's name as a report prints it ("text" for kText).
const char* drop_rule_name(DropRule rule);

// A connected piece of ink (8-neighbours) with its box, inclusive.
struct Piece {
  int x0, y0, x1, y1;
  int pixels = 0;
  DropRule dropped = DropRule::kText;
  bool text() const { return dropped == DropRule::kText; }
  int height() const { return y1 - y0 + 1; }
  int width() const { return x1 - x0 + 1; }
};

struct InkMap {
  std::vector<int> label;  // per pixel: piece index + 1, 0 for no ink
  std::vector<Piece> pieces;
};

// A text line: the box of its ink in pixels of the image. A row whose text changes size (a name
// and its small time) is found as two boxes, read apart and joined: the first one `joins_next`,
// with `joiner` between the two texts. A row cut at a middle dot between words is read in parts
// the same way, joined by " · ".
struct LineBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool joins_next = false;
  std::string joiner = " ";
  // A shape floating over the row (a sticky date pill) hides a part of it: the row is cut.
  bool covered = false;
};

// A filled pill whose text is lighter than its fill (a tag before a subject): its box, the grey
// of its fill and of its lightest ink, and of the ground around it. Its text is read inverted.
struct Pill {
  int x0, y0, x1, y1;
  int fill = 0;
  int text = 255;
  int ground = 255;
};

// What a frame's lines are found from, found once per frame: its rules, its ink (each piece
// saying which rule, if any, left it out), its pills, and the text lines.
struct FrameAnalysis {
  std::vector<bool> rules;
  InkMap ink;
  std::vector<Pill> pills;
  std::vector<LineBox> lines;
};

// The text lines of an image, top to bottom and left to right within a row. Ink is what stands
// out of its immediate surroundings (so text on a bubble, a band or a dark bar counts, the
// bubble's own fill does not); rules, frames around other ink and lone vertical bars are not
// text. A row of ink is split where its gap is wider than three times its height.
FrameAnalysis analyse_frame(const GreyImage& image);

// The lines alone, as analyse_frame finds them.
std::vector<LineBox> find_text_lines(const GreyImage& image);

// How many pieces of ink each rule left out, indexed by DropRule.
std::array<int, kDropRuleCount> count_dropped(const FrameAnalysis& frame);

}  // namespace bm::native::system
