#pragma once

// The thresholds of the rules that leave ink out of text lines, and the sizes of a frame's pieces
// that they are measured against.

#include <vector>

#include "line_finder/line_finder.hpp"

namespace bm::native::system {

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
constexpr int kStackedTenths = 17;      // a band 1.7 typical heights high or more may be rows
constexpr int kColumnGapTenths = 6;     // that a column 0.6 typical heights or more apart,
constexpr int kColumnWideTypical = 4;   // at most this many wide, joins;
constexpr int kStackedDepth = 2;        // a column at each side of them
constexpr int kShapeAspectTenths = 16;  // a shape's longer side is at most 1.6 times the other
constexpr int kShapeMaxTypical = 6;     // and at most this many typical heights
constexpr int kShapeFillShare = 4;      // a quarter or more of its middle is not ink
constexpr int kBadgeInsetParts = 6;     // or, within a sixth of its sides, all is one fill
constexpr int kShapeRing = 3;           // the ground is read this many pixels around its box
constexpr int kLogoHighTypical = 2;     // a logo its glyph fills is at most this many typical
constexpr int kLogoHigherTenths = 12;   // high, 1.2 times the text beside it or more, its fill
constexpr int kShapeEdgeInset = 2;      // read this far within its edge,
constexpr int kSideFillQuarters = 3;    // its sides three quarters fill or more
constexpr int kShapeHigherTenths = 12;  // an empty shape is 1.2 typical heights high or more
constexpr int kLineBarWidth = 5;        // a line's bar of 3 pixels, as ink, or a quarter typical
constexpr int kLineBarGapThirds = 1;    // and a third of typical or more from the text after it
constexpr int kIconPeerTenths = 7;      // text beside an icon is under 0.7 of its height
constexpr int kIconReach = 3;           // looked for this many icon heights to each side
constexpr int kSizeGapTenths = 4;       // text of another size is 0.4 line heights or more apart
constexpr int kSizeRatioTenths = 13;    // and its height 1.3 times the other's or more apart
constexpr int kWideGapTenths = 10;      // words a line height or more apart are read apart
constexpr int kScrollBarReach = 1;      // a scroll bar lies within a typical height of the side
constexpr int kPatternReach = 4;        // a background's dots are at most this many typical apart
constexpr int kPatternCount = 12;       // and this many specks at least share the step
constexpr int kDotCentreTenths = 2;     // a middle dot's centre is within 0.2 line heights of
                                        // the middle of the glyphs beside it
constexpr int kDotSpacePercent = 25;    // and 0.25 line heights or more from them on both sides
constexpr int kDotHighTenths = 4;       // a speck, or at most 0.4 line heights high
constexpr int kDotLowTenths = 4;        // a status dot is 0.4 typical heights high or more
constexpr int kOutlineLowTenths = 9;    // an empty outline is 0.9 typical heights high or more
constexpr int kOutlineHighTypical = 3;  // and at most this many
constexpr int kOpenOutlineTenths = 15;  // one 1.5 typical heights high or more may be open
constexpr int kOutlineApartHalves = 1;  // with no text within half a typical height beside it
constexpr int kBoxHighTypical = 3;      // two rules of a box are at most this many typical apart
constexpr int kBoxRuleEnds = 2;         // and their ends this many pixels or fewer
constexpr int kPillLowTenths = 8;       // a pill is 0.8 typical heights high or more
constexpr int kPillHighTypical = 2;     // and at most this many
constexpr int kPillEndColumns = 3;      // the columns inside its ends that are all fill
constexpr int kCheckReachTenths = 10;   // a check mark is within a typical height after a glyph,
constexpr int kCheckBaseEighths = 1;    // lower, its bottom within an eighth of the glyph's height
constexpr int kCheckTopPercent = 35;    // its top fifth's ink this far in from its left or more
constexpr int kCheckArmPercent = 35;    // its left fifth's ink this far down or more
constexpr int kCheckFootPercent = 40;   // its bottom row's ink centred at most this far in
constexpr int kCheckRunPercent = 65;    // no run of ink along a row longer than this of its height
constexpr int kSideLowTenths = 9;       // an icon beside text is 0.9 of the text's height
constexpr int kSideHighTenths = 13;     // to 1.3 of it
constexpr int kSideGapPercent = 35;     // 0.35 of the text's height or more from the text
constexpr int kChevronLowTenths = 5;    // a chevron at a row's end is 0.5 typical heights high
constexpr int kChevronHighTenths = 9;   // to 0.9 (a bracket is higher)
constexpr int kGroupGapPercent = 25;    // (0.25 before a group of text that it is higher than
constexpr int kGroupHigherTenths = 11;  // by a tenth or more)
constexpr int kSideGapHighTenths = 7;   // and at most 0.7 of it
constexpr int kSideGapSpaces = 2;       // and twice the widest gap within the text or more
constexpr int kRimReach = 2;            // a speck this many pixels from an avatar's box is its rim
constexpr int kSolidLowTenths = 8;      // a solid icon is 0.8 typical heights high or more
constexpr int kSolidFillShare = 2;      // and half its middle or more is not ink
}  // namespace limits

// The sizes a frame's pieces are judged by.
struct Sizes {
  int typical = limits::kMinTypical;
  int thin = limits::kMinThin;
};

Sizes sizes_of(const std::vector<Piece>& pieces);

int median_of(std::vector<int> v);

// A piece no larger than a thin stroke each way.
bool is_speck(const Piece& p, const Sizes& s);

}  // namespace bm::native::system
