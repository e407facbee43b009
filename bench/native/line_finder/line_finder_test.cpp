// The line finder's parts and its Tesseract engines on rendered text; no display needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "line_finder/line_image.hpp"
#include "line_finder/tesseract_recognizer.hpp"
#include "native/text_render.hpp"

namespace bm {
namespace {

using native::system::GreyImage;
using testing::RenderedText;

const std::vector<std::string> kChat = {
    "张三 10:00",
    "今天下午三点在会议室开会，请准时参加。",
    "Please bring the quarterly report (Q3 2024).",
    "李四 10:02",
    "好的，我会提前十分钟到。",
    "The meeting room is on the 5th floor, next to the elevator.",
    "王五回复：收到，谢谢提醒！",
    "Total: 1,234.56 USD; ID #A-7788",
};

TEST(LineFinderEngines, LetsGoOfTheSpareEnginesAndReadsOnWithTheFirst) {
  auto png = *image::encode_png(
      testing::render_lines({"第一行文字", "The second line", "第三行：更多内容", "Line four"}, 16,
                            420)
          .image);
  native::system::RecognizerOptions options;
  options.workers = 4;
  native::system::TesseractRecognizer recognizer(options);
  native::system::release_spare_engines();  // what the tests before left
  const auto first = recognizer.recognize(png);
  ASSERT_FALSE(first.error);
  EXPECT_LE(native::system::engines_held(), 4);
  native::system::release_spare_engines();
  EXPECT_EQ(native::system::engines_held(), 1);
  const auto again = recognizer.recognize(png);
  ASSERT_FALSE(again.error);
  ASSERT_EQ(again.observations->size(), first.observations->size());
  for (std::size_t i = 0; i < first.observations->size(); ++i)
    EXPECT_EQ((*again.observations)[i].candidates.at(0).string,
              (*first.observations)[i].candidates.at(0).string);
}

TEST(LineFinderParts, RemovesSpacesOnlyBetweenCjkCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"你 好 世界", "你好世界"},
      {"你  好，  世 界 ！", "你好，世界！"},
      {"Hello world", "Hello world"},
      {"张三 10:00", "张三 10:00"},
      {"Q3 报告 ok", "Q3 报告 ok"},
      {"  前后  ", "  前后  "},
      {"", ""},
      {"a\xff b", "a\xff b"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(native::system::remove_cjk_spaces(in), out) << in;
}

TEST(LineFinderParts, EstimatesTheTextRowHeight) {
  for (double px : {14.0, 28.0}) {
    RenderedText r = testing::render_lines(kChat, px, 1200);
    GreyImage g = native::system::prepare_grey(r.image.pixels, static_cast<int>(r.image.width),
                                               static_cast<int>(r.image.height));
    int h = native::system::estimate_text_height(g);
    EXPECT_GE(h, px * 0.8) << px;
    EXPECT_LE(h, px * 1.3) << px;
  }
  EXPECT_EQ(native::system::upscale_factor(14), 2);
  EXPECT_EQ(native::system::upscale_factor(28), 1);
  EXPECT_EQ(native::system::upscale_factor(0), 1);
  GreyImage blank{10, 10, std::vector<std::uint8_t>(100, 200)};
  EXPECT_EQ(native::system::estimate_text_height(blank), 0);
}

TEST(LineFinderParts, PreparesDarkTextOnLightGround) {
  // Transparent pixels count as white; a dark ground is inverted.
  std::vector<std::uint8_t> rgba = {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255};
  GreyImage light = native::system::prepare_grey(rgba, 3, 1);
  EXPECT_EQ(light.pixels, (std::vector<std::uint8_t>{255, 0, 255}));
  std::vector<std::uint8_t> dark = {0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250, 255};
  EXPECT_EQ(native::system::prepare_grey(dark, 3, 1).pixels,
            (std::vector<std::uint8_t>{255, 255, 5}));
}

TEST(LineFinderParts, FindsRulesAndLinesTouchingThem) {
  // Rows of a 20-pixel-wide image, each one grey level with a few pixels of another. Both rows of
  // a step between two uniform rows count.
  struct Row {
    std::uint8_t ground;
    std::uint8_t other;
    int others;
  };
  const std::vector<Row> rows = {
      {255, 255, 0},  // 0 header: its lower edge
      {229, 255, 0},  // 1 its border
      {250, 0, 6},    // 2 text
      {250, 0, 1},    // 3 a few dark pixels on the ground
      {250, 250, 0},  // 4
      {243, 250, 0},  // 5 a step of 7 levels
      {250, 250, 0},  // 6
      {250, 250, 0},  // 7 above a dark band
      {200, 0, 2},    // 8 the dark band with a little ink
      {200, 200, 0},  // 9
  };
  GreyImage g{20, static_cast<int>(rows.size()), {}};
  for (const Row& row : rows) {
    for (int x = 0; x < 20; ++x)
      g.pixels.push_back(x < row.others ? row.other : row.ground);
  }
  const std::vector<bool> rules = native::system::find_rules(g);
  EXPECT_EQ(rules,
            (std::vector<bool>{true, true, false, false, false, false, false, true, true, false}));

  std::vector<bool> flags(40, false);
  flags[10] = true;
  flags[30] = flags[31] = true;
  const std::tuple<int, int, bool> cases[] = {
      {0, 5, true},     // at the top edge
      {1, 5, true},     // one row below it
      {2, 5, false},    //
      {20, 38, true},   // one row above the bottom edge
      {20, 37, false},  //
      {11, 15, true},   // just below the rule
      {12, 15, true},   // one row between
      {13, 15, false},  //
      {4, 9, true},     // just above it
      {4, 8, true},     //
      {4, 7, false},    //
      {32, 35, true},   // just below the second rule
      {12, 29, false},  // between the two: a band around the line
  };
  for (const auto& [top, bottom, touches] : cases)
    EXPECT_EQ(native::system::touches_edge_or_rule(flags, top, bottom), touches)
        << top << ".." << bottom;
}

// A white page to draw a user interface on: boxes of one grey, and "glyphs" of 10 x 12 from x0,
// n of them, 14 apart, rows y..y+11.
struct Page {
  GreyImage g;
  Page(int width, int height)
      : g{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, 255)} {
  }
  void fill(int x0, int y0, int x1, int y1, std::uint8_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        g.pixels[static_cast<std::size_t>(y) * g.width + x] = v;
  }
  // A glyph in the box x0..x1, y0..y1 (exclusive ends): strokes with the ground between them (a
  // slit two pixels wide down its middle), as no glyph is a solid block.
  void glyph(int x0, int y0, int x1, int y1, std::uint8_t v) {
    const int mid = (x0 + x1) / 2;
    fill(x0, y0, mid - 1, y1, v);
    fill(mid + 1, y0, x1, y1, v);
    fill(mid - 1, y0, mid + 1, y0 + 2, v);
    fill(mid - 1, y1 - 2, mid + 1, y1, v);
  }
  void glyphs(int x0, int y, int n, std::uint8_t v) {
    for (int k = 0; k < n; ++k)
      glyph(x0 + 14 * k, y, x0 + 14 * k + 10, y + 12, v);
  }
};

void expect_lines(const std::vector<native::system::LineBox>& lines,
                  const std::vector<native::system::LineBox>& expected) {
  for (const auto& l : lines)
    std::fprintf(stderr, "L %d %d %d %d %d\n", l.x, l.y, l.width, l.height, l.joins_next);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].x, expected[i].x) << i;
    EXPECT_EQ(lines[i].y, expected[i].y) << i;
    EXPECT_EQ(lines[i].width, expected[i].width) << i;
    EXPECT_EQ(lines[i].height, expected[i].height) << i;
    EXPECT_EQ(lines[i].joins_next, expected[i].joins_next) << i;
    if (expected[i].joins_next) {
      EXPECT_EQ(lines[i].joiner, expected[i].joiner) << i;
    }
  }
}

// A frame of user-interface parts, each holding one line of "glyphs" (dark 10 x 12 blocks): the
// lines are found with their ink boxes, the parts around them are not lines.
TEST(LineFinderParts, FindsTheTextLinesOfAUserInterface) {
  Page page(500, 300);
  page.glyphs(20, 10, 5, 0);          // on the page
  page.fill(20, 40, 200, 77, 240);    // a light bubble
  page.glyphs(30, 52, 8, 0);          //
  page.fill(250, 40, 450, 77, 190);   // a coloured bubble, far to the right on the same row
  page.glyphs(262, 52, 10, 30);       //
  page.fill(0, 100, 500, 131, 225);   // a full-width band with its borders
  page.fill(0, 100, 500, 101, 200);   //
  page.fill(0, 130, 500, 131, 200);   //
  page.glyphs(200, 109, 6, 60);       //
  page.fill(0, 150, 500, 181, 60);    // a dark bar with light text
  page.glyphs(40, 159, 12, 235);      //
  page.fill(0, 200, 480, 201, 180);   // a rule
  page.fill(488, 0, 491, 240, 150);   // a scroll bar
  page.fill(100, 212, 112, 214, 0);   // "三": three strokes, one glyph
  page.fill(100, 217, 112, 219, 0);   //
  page.fill(100, 222, 112, 224, 0);   //
  page.fill(10, 250, 46, 286, 120);   // a round avatar beside a name and a time
  page.glyphs(60, 252, 3, 0);         //
  page.glyphs(60, 272, 5, 0);         //
  page.fill(200, 250, 203, 274, 90);  // a quote's bar
  page.glyphs(210, 256, 6, 60);       //
  for (int y = 0; y < 300; y += 5)
    page.fill(496, y, 498, y + 2, 100);  // a dotted border
  page.fill(0, 12, 1, 20, 0);            // the frame's first pixel column beside a line
  const std::vector<native::system::LineBox> expected = {
      {20, 10, 66, 12},   {30, 52, 108, 12},  {262, 52, 136, 12},
      {200, 109, 80, 12}, {40, 159, 164, 12}, {100, 212, 12, 12},
      {60, 252, 38, 12},  {210, 256, 80, 12}, {60, 272, 66, 12},
  };
  expect_lines(native::system::find_text_lines(page.g), expected);
  EXPECT_TRUE(native::system::find_text_lines(GreyImage{}).empty());

  // Each piece of ink left out says which rule left it out.
  using native::system::DropRule;
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  const struct {
    int x, y;
    DropRule rule;
  } pieces[] = {
      {20, 10, DropRule::kText},  {100, 200, DropRule::kRule}, {200, 250, DropRule::kBar},
      {10, 250, DropRule::kBlob}, {496, 0, DropRule::kSpeck},  {0, 12, DropRule::kEdgeColumn},
  };

  for (const auto& p : pieces) {
    const int label = frame.ink.label[static_cast<std::size_t>(p.y) * page.g.width + p.x];
    ASSERT_GT(label, 0) << p.x << "," << p.y;
    EXPECT_STREQ(native::system::drop_rule_name(frame.ink.pieces[label - 1].dropped),
                 native::system::drop_rule_name(p.rule))
        << p.x << "," << p.y;
  }
}

// Pictures beside text are not part of its lines: a letter avatar and a count badge (a filled
// shape with a glyph in it), a one-line quote's bar and an icon beside two lines; a glyph that
// encloses another ("回") and an "l" at a line's start are text.
TEST(LineFinderParts, LeavesAvatarsBadgesBarsAndIconsOutOfTheLines) {
  Page page(300, 250);
  page.fill(10, 20, 46, 56, 120);     // a letter avatar: its initial reaches both lines' rows
  page.fill(23, 32, 33, 44, 255);     //
  page.glyphs(60, 22, 3, 0);          // a name
  page.glyphs(60, 42, 5, 0);          // the text under it
  page.glyphs(20, 80, 2, 0);          // "回" among glyphs
  page.fill(48, 80, 60, 92, 0);       //
  page.fill(50, 82, 58, 90, 255);     //
  page.fill(53, 85, 55, 87, 0);       //
  page.glyphs(62, 80, 2, 0);          //
  page.glyphs(20, 120, 4, 0);         // a line with a count badge after it
  page.fill(84, 116, 104, 136, 200);  //
  page.fill(92, 122, 96, 130, 0);     //
  page.fill(20, 162, 22, 180, 90);    // a one-line quote's bar
  page.glyphs(30, 165, 4, 60);        //
  page.fill(200, 163, 202, 177, 0);   // an "l" and glyphs
  page.glyphs(206, 165, 3, 0);        //
  page.fill(20, 200, 36, 228, 0);     // a file's icon: an outline beside its name and size
  page.fill(22, 202, 34, 226, 255);   //
  page.glyphs(44, 202, 3, 0);         //
  page.glyphs(44, 218, 3, 0);         //
  const std::vector<native::system::LineBox> expected = {
      {60, 22, 38, 12},  {60, 42, 66, 12},   {20, 80, 66, 12},  {20, 120, 52, 12},
      {30, 165, 52, 12}, {200, 163, 44, 14}, {44, 202, 38, 12}, {44, 218, 38, 12},
  };
  expect_lines(native::system::find_text_lines(page.g), expected);
}

// A source's small logo (a light glyph that fills a coloured square and joins its edge) before
// a line is a picture; a bold heading's glyphs, as solid, are text.
TEST(LineFinderParts, LeavesASmallLogoWhoseGlyphFillsItOutOfTheLine) {
  Page page(240, 110);
  const auto logo = [&](int x, int y, std::uint8_t fill) {
    page.fill(x, y, x + 16, y + 16, fill);
    page.fill(x + 2, y + 7, x + 14, y + 9, 255);  // its glyph, from edge to edge
    page.fill(x + 7, y + 2, x + 9, y + 14, 255);  //
  };
  logo(20, 20, 120);
  page.glyphs(44, 22, 4, 0);
  for (int x = 20; x < 100; x += 20)  // a bold heading: glyphs as high and as solid as the logo
    logo(x, 68, 0);
  const std::vector<native::system::LineBox> expected = {{44, 22, 52, 12}, {20, 68, 76, 16}};
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, expected);
  const int label = frame.ink.label[static_cast<std::size_t>(28) * page.g.width + 20];
  ASSERT_GT(label, 0);
  EXPECT_STREQ(native::system::drop_rule_name(frame.ink.pieces[label - 1].dropped), "shape");
}

// An overlay scroll bar caught while it fades stands out only in short parts beside the lines;
// they are left out, and the lines read as without it. Narrow glyphs near the side in a column
// that other text crosses stay text.
TEST(LineFinderParts, LeavesAFadingScrollBarOutOfTheLinesBesideIt) {
  using native::system::DropRule;
  const auto rule_at = [](const Page& page, int x, int y) {
    const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
    const int label = frame.ink.label[static_cast<std::size_t>(y) * page.g.width + x];
    return label > 0 ? frame.ink.pieces[label - 1].dropped : DropRule::kText;
  };
  Page bar(300, 100);
  for (int y : {10, 40, 70})
    bar.glyphs(20, y, 18, 0);
  bar.fill(291, 8, 293, 22, 170);  // the parts of the bar still seen
  bar.fill(291, 38, 293, 50, 170);
  bar.fill(291, 72, 293, 75, 170);
  expect_lines(native::system::find_text_lines(bar.g),
               {{20, 10, 248, 12}, {20, 40, 248, 12}, {20, 70, 248, 12}});
  EXPECT_EQ(rule_at(bar, 291, 8), DropRule::kScrollBar);

  Page text(300, 100);
  for (int y : {10, 40, 70})
    text.glyphs(20, y, 18, 0);
  text.fill(291, 10, 293, 22, 0);  // an "l" ending two lines
  text.fill(291, 40, 293, 52, 0);
  text.glyph(284, 70, 296, 82, 0);  // a wide glyph in the same column
  EXPECT_EQ(rule_at(text, 291, 10), DropRule::kText);
  EXPECT_EQ(rule_at(text, 291, 40), DropRule::kText);
}

// Rows of tints that touch, as a diff's removed, added and unchanged lines, each with a gutter
// of a darker tint: the steps between the tints are no ink, also where a row's step meets the
// gutter's and the two add up across the corner, so each line is its glyphs alone.
TEST(LineFinderParts, FindsTheLinesOfTintedRowsThatTouch) {
  struct Tint {
    std::uint8_t gutter, ground;
  };
  // A selected row's step is ink of its own, a rule.
  const Tint white{248, 255}, removed{223, 239}, added{241, 248}, selected{200, 210};
  const Tint rows[] = {white, removed, added, white, removed, removed, added, selected, white};
  Page page(300, 20 * static_cast<int>(std::size(rows)) + 10);
  std::vector<native::system::LineBox> expected;
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const int y = 5 + 20 * static_cast<int>(r);
    page.fill(0, y, 42, y + 20, rows[r].gutter);
    page.fill(42, y, 300, y + 20, rows[r].ground);
    page.glyphs(26, y + 4, 1, 90);                  // the line's number
    page.glyphs(56, y + 4, 8, 0);                   // its code
    expected.push_back({26, y + 4, 10, 12, true});  // its number, read apart from its code
    expected.push_back({56, y + 4, 108, 12});
  }
  expect_lines(native::system::find_text_lines(page.g), expected);
}

// The rule that left out the piece of ink at x, y (kText for a piece that is text or no ink).
native::system::DropRule rule_at(const native::system::FrameAnalysis& frame, int width, int x,
                                 int y) {
  const int label = frame.ink.label[static_cast<std::size_t>(y) * width + x];
  return label > 0 ? frame.ink.pieces[label - 1].dropped : native::system::DropRule::kText;
}

// Pictures of controls are not text: a status dot before a name, a star outline at a row's end,
// a check box before its label, and the round ends of a search field's faint border (pieces of
// their own between its two rules). An "口" among glyphs and an open glyph apart from text are
// text.
TEST(LineFinderParts, LeavesDotsOutlinesAndFieldEndsOutOfTheLines) {
  using native::system::DropRule;
  Page page(500, 200);
  // Pixels whose centre lies at a distance in lo..hi from (cx, cy), in the given norm.
  const auto ring = [&](double cx, double cy, double lo, double hi, bool diamond, std::uint8_t v) {
    for (int y = 0; y < page.g.height; ++y) {
      for (int x = 0; x < page.g.width; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        const double d = diamond ? std::abs(dx) + std::abs(dy) : std::hypot(dx, dy);
        if (d >= lo && d <= hi)
          page.fill(x, y, x + 1, y + 1, v);
      }
    }
  };
  ring(12, 26, 0, 4, false, 100);     // an unread dot
  page.glyphs(24, 20, 3, 0);          // the sender
  ring(470, 26, 8, 9.5, true, 150);   // a star's outline
  page.glyphs(20, 60, 1, 0);          // "口" among glyphs
  page.fill(34, 60, 44, 72, 0);       //
  page.fill(36, 62, 42, 70, 255);     //
  page.glyphs(48, 60, 2, 0);          //
  page.fill(20, 99, 34, 113, 120);    // a check box before its label
  page.fill(21, 100, 33, 112, 255);   //
  page.glyphs(44, 100, 4, 0);         //
  page.fill(20, 128, 22, 140, 0);     // an open glyph apart from the text after it ("17" joined)
  page.fill(30, 128, 32, 140, 0);     //
  page.fill(20, 138, 32, 140, 0);     //
  page.glyphs(46, 128, 3, 0);         //
  page.fill(40, 150, 440, 151, 190);  // a field: its two rules
  page.fill(40, 170, 440, 171, 190);  //
  for (const int x : {33, 445}) {     // and its ends, apart from them
    const int out = x < 100 ? -3 : 2;
    page.fill(x, 152, x + 2, 155, 190);
    page.fill(x + out, 157, x + out + 2, 165, 190);
    page.fill(x, 167, x + 2, 170, 190);
  }
  page.glyphs(48, 155, 4, 120);  // its placeholder
  expect_lines(native::system::find_text_lines(page.g), {{24, 20, 38, 12},
                                                         {20, 60, 52, 12},
                                                         {44, 100, 52, 12},
                                                         {20, 128, 64, 12},
                                                         {48, 155, 52, 12}});
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  const struct {
    int x, y;
    DropRule rule;
  } pieces[] = {
      {8, 26, DropRule::kStatusDot}, {470, 18, DropRule::kOutline}, {20, 99, DropRule::kOutline},
      {34, 66, DropRule::kText},     {33, 152, DropRule::kBoxEnd},  {447, 160, DropRule::kBoxEnd},
      {48, 155, DropRule::kText},
  };
  for (const auto& p : pieces)
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, p.x, p.y)),
                 native::system::drop_rule_name(p.rule))
        << p.x << "," << p.y;
}

// A read receipt after a message's time (a check mark, or two in one piece, lower than the digits,
// on their baseline) is not text; a "v", a "w", a "V" and a "√" after text are.
TEST(LineFinderParts, LeavesACheckMarkAfterTextOutOfTheLine) {
  using native::system::DropRule;
  Page page(300, 160);
  // Strokes 1.6 pixels wide along the polyline `points`, offset by x0, y0.
  const auto stroke = [&](double x0, double y0, std::vector<std::pair<double, double>> points) {
    for (int y = 0; y < page.g.height; ++y) {
      for (int x = 0; x < page.g.width; ++x) {
        for (std::size_t k = 0; k + 1 < points.size(); ++k) {
          const double ax = x0 + points[k].first, ay = y0 + points[k].second;
          const double bx = x0 + points[k + 1].first, by = y0 + points[k + 1].second;
          const double px = x + 0.5 - ax, py = y + 0.5 - ay, dx = bx - ax, dy = by - ay;
          const double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
          if (std::hypot(px - t * dx, py - t * dy) <= 0.8)
            page.fill(x, y, x + 1, y + 1, 90);
        }
      }
    }
  };
  // Each row: glyphs 9 high (y..y+8), then the mark after them.
  const auto digits = [&](int x0, int y) {
    for (int k = 0; k < 3; ++k)
      page.glyph(x0 + 8 * k, y, x0 + 8 * k + 6, y + 9, 90);
  };
  digits(20, 10);  // a time and its two ticks, 7 high
  stroke(47, 12, {{0, 3.5}, {2.8, 6.3}, {8.5, -0.5}});
  stroke(47, 12, {{5.5, 6.3}, {6.2, 6.3}, {13.5, -0.5}});
  digits(20, 40);  // a "v" of x-height
  stroke(47, 42, {{0, 0}, {3, 6.5}, {6, 0}});
  digits(20, 70);  // a "w"
  stroke(47, 42 + 30, {{0, 0}, {2, 6.5}, {4.5, 1.5}, {7, 6.5}, {9, 0}});
  digits(20, 100);  // a "V" and a "√" as high as the glyphs
  stroke(47, 100, {{0, 0}, {3.5, 8.5}, {7, 0}});
  stroke(62, 100, {{0, 4.5}, {2, 8.5}, {5.5, 0}, {10, 0}});
  digits(20, 130);  // one tick: sent, not read
  stroke(47, 132, {{0, 3.5}, {2.8, 6.3}, {8.5, -0.5}});
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  for (const auto& [x, y] : {std::pair{60, 13}, {55, 133}})
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, x, y)),
                 native::system::drop_rule_name(DropRule::kCheckMark))
        << x << "," << y;
  for (const auto& [x, y] : {std::pair{47, 43}, {47, 71}, {48, 101}, {62, 105}})
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, x, y)),
                 native::system::drop_rule_name(DropRule::kText))
        << x << "," << y;
  ASSERT_EQ(frame.lines.size(), 5u);
  EXPECT_EQ(frame.lines[0].x + frame.lines[0].width, 42);  // the time alone
  EXPECT_GT(frame.lines[1].x + frame.lines[1].width, 50);
  EXPECT_EQ(frame.lines[4].x + frame.lines[4].width, 42);
}

// A sticky date pill floating over a message (its fill crossing the bubble's edge, light text
// beside the message's dark text) hides a part of the row: the row is cut. A mention's pill
// within a bubble and a dark emoji among white text on a coloured bubble hide nothing.
TEST(LineFinderParts, TakesARowUnderAFloatingPillAsCut) {
  Page page(300, 170);
  page.fill(0, 0, 300, 170, 210);     // the page's grey
  page.fill(10, 10, 200, 50, 255);    // a bubble
  page.glyphs(20, 24, 8, 0);          // its text, the time hidden under the pill
  page.fill(140, 16, 240, 40, 141);   // the pill, over the bubble's right edge
  page.glyphs(150, 22, 3, 255);       // its date
  page.fill(10, 70, 250, 110, 255);   // a bubble
  page.glyphs(20, 84, 4, 0);          // its text with a mention's pill in it
  page.fill(84, 80, 130, 100, 141);   //
  page.glyphs(90, 84, 2, 255);        //
  page.glyphs(140, 84, 4, 0);         //
  page.fill(10, 120, 200, 160, 120);  // a coloured bubble: white text and a dark emoji
  page.glyphs(20, 134, 6, 255);       //
  page.glyphs(104, 134, 1, 20);       //
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  ASSERT_FALSE(frame.lines.empty());
  for (const native::system::LineBox& line : frame.lines)
    EXPECT_EQ(line.covered, line.y < 60) << line.x << "," << line.y;
  EXPECT_TRUE(frame.lines.front().covered);
  EXPECT_GT(frame.lines.back().y, 120);
}

// A small icon beside a line's text (a pin before a label, a lock after a title) stands farther
// from it than a space and is left out of the line. A glyph that encloses ground ("口") at the
// text's gap, a glyph a space before a word, a narrow bracket and a digit lower than the text
// after it stay text, however far from it.
TEST(LineFinderParts, LeavesSmallIconsBesideTextOutOfTheLine) {
  using native::system::DropRule;
  Page page(300, 200);
  page.fill(20, 10, 29, 16, 0);  // a pin: its head with a hole, its stem
  page.fill(23, 12, 26, 14, 255);
  page.fill(24, 16, 26, 22, 0);
  page.glyphs(39, 10, 4, 0);
  page.fill(20, 40, 30, 52, 0);  // "口" before glyphs
  page.fill(22, 42, 28, 50, 255);
  page.glyphs(34, 40, 3, 0);
  page.glyph(20, 70, 30, 82, 0);  // a glyph a space before a word
  page.glyphs(37, 70, 3, 0);
  page.fill(20, 100, 22, 112, 0);  // "「"
  page.fill(20, 100, 25, 102, 0);
  page.glyphs(35, 100, 3, 0);
  page.glyph(20, 133, 27, 142, 0);  // a digit
  page.glyphs(37, 130, 3, 0);
  page.glyphs(20, 160, 4, 0);  // a lock after the text: its shackle, its body with a keyhole
  page.fill(84, 160, 90, 165, 0);
  page.fill(86, 162, 88, 165, 255);
  page.fill(82, 165, 92, 172, 0);
  page.fill(86, 167, 88, 170, 255);
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{39, 10, 52, 12},
                             {20, 40, 52, 12},
                             {20, 70, 55, 12},
                             {20, 100, 53, 12},
                             {20, 130, 55, 12},
                             {20, 160, 52, 12}});
  const struct {
    int x, y;
    DropRule rule;
  } pieces[] = {
      {24, 20, DropRule::kSideIcon}, {82, 168, DropRule::kSideIcon}, {20, 46, DropRule::kText},
      {20, 76, DropRule::kText},     {20, 106, DropRule::kText},     {20, 138, DropRule::kText},
  };
  for (const auto& p : pieces)
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, p.x, p.y)),
                 native::system::drop_rule_name(p.rule))
        << p.x << "," << p.y;
}

// A line of counts, each after its icon (a filled heart close before its digits, higher than
// them; a bubble outline after a margin): the icons are pictures, the counts are read apart and
// joined; so is an outline higher than its count, closer to it. A glyph set off by spaces within
// a line, an "口" at its text's gap after a margin and a bold "口" stay text.
TEST(LineFinderParts, LeavesTheIconsOfALineOfCountsOutOfIt) {
  using native::system::DropRule;
  Page page(300, 160);
  page.fill(21, 20, 33, 21, 146);  // a heart: its lobes, its point
  page.fill(26, 20, 28, 21, 255);
  page.fill(20, 21, 34, 26, 146);
  for (int k = 1; k <= 6; ++k)
    page.fill(20 + k, 25 + k, 34 - k, 26 + k, 146);
  for (const int x : {38, 48, 58})  // "842"
    page.glyph(x, 22, x + 7, 31, 0);
  page.fill(82, 21, 93, 29, 140);  // a bubble with its tail
  page.fill(84, 23, 91, 27, 255);
  page.fill(82, 29, 85, 32, 140);
  for (const int x : {100, 109})  // "56"
    page.glyph(x, 22, x + 7, 31, 0);
  page.glyphs(20, 60, 2, 0);  // a glyph spaces after a word and before one
  page.glyph(59, 60, 69, 72, 0);
  page.glyphs(76, 60, 3, 0);
  page.glyphs(20, 100, 2, 0);  // "口" at the text's gap after a margin
  page.fill(65, 100, 75, 112, 0);
  page.fill(67, 102, 73, 110, 255);
  page.glyphs(79, 100, 2, 0);
  page.fill(20, 130, 32, 142, 0);  // a bold "口" before text
  page.fill(23, 133, 29, 139, 255);
  page.glyphs(36, 130, 2, 0);
  page.fill(150, 130, 163, 143, 120);  // a thumb's outline, higher than its count and close to it
  page.fill(152, 132, 161, 141, 255);
  page.fill(158, 130, 163, 132, 255);
  for (const int x : {168, 176})
    page.glyph(x, 132, x + 6, 142, 120);
  page.glyphs(200, 130, 2, 120);
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{38, 22, 27, 9, true},
                             {100, 22, 16, 9},
                             {20, 60, 94, 12},
                             {20, 100, 24, 12, true},
                             {65, 100, 38, 12},
                             {20, 130, 40, 12},
                             {168, 132, 14, 10, true},
                             {200, 130, 24, 12}});
  const struct {
    int x, y;
    DropRule rule;
  } pieces[] = {
      {20, 24, DropRule::kSolidIcon}, {82, 25, DropRule::kSideIcon},
      {59, 66, DropRule::kText},      {65, 106, DropRule::kText},
      {20, 136, DropRule::kText},     {150, 136, DropRule::kSideIcon},
  };
  for (const auto& p : pieces)
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, p.x, p.y)),
                 native::system::drop_rule_name(p.rule))
        << p.x << "," << p.y;
}

// A round count badge at a line's end whose two light digits take its middle is a picture; a bold
// "回" as high, its strokes and the ground between them, is text.
TEST(LineFinderParts, LeavesABadgeWhoseCountTakesItsMiddleOutOfTheLine) {
  Page page(240, 200);
  page.glyphs(20, 120, 4, 0);
  for (int y = 0; y < 20; ++y) {  // the badge, a disc
    const double dy = y - 9.5;
    const int half = static_cast<int>(std::sqrt(100.0 - dy * dy) + 0.5);
    page.fill(210 - half, 116 + y, 210 + half, 117 + y, 100);
  }
  page.glyph(203, 120, 209, 132, 255);  // its count
  page.glyph(211, 120, 217, 132, 255);
  page.glyphs(20, 163, 2, 0);
  page.fill(48, 160, 66, 178, 0);  // the "回"
  page.fill(51, 163, 63, 175, 255);
  page.fill(54, 166, 60, 172, 0);
  page.fill(56, 168, 58, 170, 255);
  page.glyphs(70, 163, 2, 0);
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{20, 120, 52, 12}, {20, 160, 74, 18}});
  EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, 210, 116)), "shape");
}

// A chevron at a row's end (a row that opens a page) is a picture; a low stroke there, drawn
// upright, stays text.
TEST(LineFinderParts, LeavesTheChevronAtARowsEndOut) {
  Page page(240, 80);
  page.glyphs(20, 20, 3, 0);
  for (int k = 0; k < 9; ++k) {  // ">"
    const int x = 200 + std::min(k, 8 - k) / 2 * 2;
    page.fill(x, 22 + k, x + 2, 23 + k, 120);
  }
  page.glyphs(20, 50, 3, 0);
  page.fill(202, 53, 204, 62, 120);
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{20, 20, 38, 12}, {20, 50, 38, 12}, {202, 53, 2, 9}});
  EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, 200, 22)), "chevron");
}

// A switch's knob drawn by its shadow alone, a ring open at its top twice as high as text, with
// a bit of its edge broken off above, is a picture at the end of its label's row.
TEST(LineFinderParts, LeavesAnOpenOutlineFarHigherThanTextOut) {
  Page page(240, 80);
  for (const int y : {20, 50})
    page.glyphs(20, y, 3, 0);
  for (int y = 10; y < 30; ++y) {  // the ring, open over its top third
    const double dy = y - 14.5;
    const int half = static_cast<int>(std::sqrt(225.0 - dy * dy) + 0.5);
    page.fill(200 - half, 10 + y, 200 - half + 2, 11 + y, 150);
    page.fill(200 + half - 2, 10 + y, 200 + half, 11 + y, 150);
    if (y >= 28)
      page.fill(200 - half, 10 + y, 200 + half, 11 + y, 150);
  }
  page.fill(199, 19, 201, 20, 150);  // a bit of its edge
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{20, 20, 38, 12}, {20, 50, 38, 12}});
  EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, 200, 39)), "outline");
  EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, 199, 19)), "outline");
}

// A vote column (an arrow over its count) beside a title and the line under it, its count
// bridging their gap: the two rows are read apart and the column is left out. A time alone in
// such a column is a line of its own; a large heading with a wide gap stays one row.
TEST(LineFinderParts, SplitsTheRowsThatAStackedColumnJoins) {
  Page page(260, 200);
  for (int y = 18; y < 27; ++y)  // the arrow
    page.fill(27 - (y - 18) * 7 / 9, y, 28 + (y - 18) * 7 / 9, y + 1, 120);
  page.glyph(20, 30, 26, 40, 120);  // its count
  page.glyph(28, 30, 34, 40, 120);
  page.glyphs(60, 20, 8, 0);          // the title
  page.glyphs(60, 36, 8, 0);          // the line under it
  page.glyph(200, 58, 206, 70, 120);  // a time bridging two rows at their right
  page.glyph(208, 58, 214, 70, 120);
  page.glyphs(60, 52, 7, 0);
  page.glyphs(60, 68, 7, 0);
  for (const int y : {88, 104, 152, 168})
    page.glyphs(60, y, 8, 0);
  for (const int x : {20, 36, 80, 96, 112, 128})  // a heading twice as high, a wide gap in it
    page.glyph(x, 122, x + 12, 146, 0);
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{60, 20, 108, 12},
                             {60, 36, 108, 12},
                             {60, 52, 94, 12},
                             {200, 58, 14, 12},
                             {60, 68, 94, 12},
                             {60, 88, 108, 12},
                             {60, 104, 108, 12},
                             {20, 122, 28, 24, true},
                             {80, 122, 60, 24},
                             {60, 152, 108, 12},
                             {60, 168, 108, 12}});
  for (const auto& [x, y] : {std::pair{27, 18}, std::pair{20, 35}})
    EXPECT_STREQ(native::system::drop_rule_name(rule_at(frame, page.g.width, x, y)),
                 "stacked column")
        << x << "," << y;
}

// A source's logo, a letter in a coloured square with its glyph clear of the square's edge,
// higher than the name beside it: the glyph goes with the logo.
TEST(LineFinderParts, LeavesTheLetterOfALogoOutWithIt) {
  Page page(200, 60);
  page.fill(20, 20, 38, 38, 51);   // the logo
  page.fill(25, 24, 33, 34, 255);  // its letter
  page.fill(27, 26, 33, 32, 51);
  page.glyphs(44, 23, 3, 0);  // the name
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{44, 23, 38, 12}});
  EXPECT_EQ(rule_at(frame, page.g.width, 25, 28), native::system::DropRule::kInShape);
}

// Text on a tint of its own drawn with less contrast to it than the line's text has to the
// ground (a code span in colour) is given the line's contrast, on a light page and on a dark one:
// its strokes come out black, the tint white.
TEST(LineFinderParts, ReadsTextOnATintAtTheContrastOfItsLine) {
  // A span with far less contrast to its tint than the line's text is given the line's; a grey
  // status on a chip, with three quarters of it, is read as it is.
  const struct {
    std::uint8_t ground, text, tint, span;
    bool given;
  } cases[] = {{255, 0, 225, 120, true}, {30, 210, 58, 150, true}, {255, 0, 240, 60, false}};
  for (const auto& c : cases) {
    Page page(300, 40);
    page.fill(0, 0, 300, 40, c.ground);
    page.glyphs(20, 12, 6, c.text);
    page.fill(106, 8, 162, 30, c.tint);
    page.glyphs(112, 12, 3, c.span);
    page.glyphs(164, 12, 4, c.text);
    const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
    expect_lines(frame.lines, {{20, 12, 196, 12}});
    const std::vector<native::system::PreparedLine> lines =
        native::system::prepare_lines(page.g, frame, true);
    ASSERT_EQ(lines.size(), 1u);
    const native::system::PreparedLine& line = lines[0];
    // The line's image starts 8 pixels (its padding and margin) before its box.
    const auto at = [&](int x, int y) {
      const int ix = (x - line.box.x + 8) * line.scale, iy = (y - line.box.y + 8) * line.scale;
      return line.image.pixels[static_cast<std::size_t>(iy) * line.image.width + ix];
    };
    if (c.given) {
      EXPECT_LT(at(113, 17), 40) << int{c.ground};  // a stroke on the tint
      EXPECT_LT(at(114, 17), 40) << int{c.ground};  //
    } else {
      EXPECT_NEAR(at(113, 17), c.span, 12);  // as it is
    }
    EXPECT_GT(at(108, 10), 230) << int{c.ground};  // the tint
    EXPECT_LT(at(22, 17), 40) << int{c.ground};    // a stroke on the ground
  }
}

// A bit of an avatar's faint rim, broken off its edge beside a name, is part of the picture; a
// full stop a space before a count badge stays with its text.
TEST(LineFinderParts, LeavesTheBrokenRimOfAnAvatarOutOfTheLineBesideIt) {
  Page page(200, 120);
  page.fill(26, 20, 46, 40, 120);   // a letter avatar
  page.fill(32, 26, 40, 34, 255);   //
  page.fill(49, 26, 50, 29, 120);   // a bit of its rim
  page.glyphs(60, 22, 3, 0);        // the name
  page.glyphs(20, 90, 3, 0);        // text, a full stop and a badge
  page.fill(62, 99, 64, 102, 0);    //
  page.fill(72, 88, 88, 104, 200);  //
  page.fill(78, 92, 82, 100, 0);    //
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{60, 22, 38, 12}, {20, 90, 44, 12}});
  EXPECT_EQ(rule_at(frame, page.g.width, 49, 27), native::system::DropRule::kShapeRim);
}

// A tag's pill (light text close to the edges of its fill) before a subject: its text is read
// apart from the subject and joined, as high as the text, turned dark on the ground.
TEST(LineFinderParts, ReadsTheTextOfAPillDarkOnTheGround) {
  Page page(200, 80);
  page.fill(20, 40, 54, 56, 120);  // the pill, its corners round
  for (const auto& [x, y] : {std::pair{20, 40}, {53, 40}, {20, 55}, {53, 55}})
    page.fill(x, y, x + 1, y + 1, 255);
  page.glyph(25, 43, 35, 53, 255);  // its text
  page.glyph(38, 43, 48, 53, 255);  //
  page.glyphs(62, 42, 4, 0);        // the subject
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  ASSERT_EQ(frame.pills.size(), 1u);
  expect_lines(frame.lines, {{25, 43, 23, 10, true}, {62, 42, 52, 12, false}});
  const std::vector<native::system::PreparedLine> lines =
      native::system::prepare_lines(page.g, frame, true);
  ASSERT_EQ(lines.size(), 2u);
  const native::system::PreparedLine& pill = lines[0];
  // The line's image starts 8 pixels (its padding and margin) before its box.
  const auto at = [&](int x, int y) {
    const int ix = (x - pill.box.x + 8) * pill.scale, iy = (y - pill.box.y + 8) * pill.scale;
    return pill.image.pixels[static_cast<std::size_t>(iy) * pill.image.width + ix];
  };
  EXPECT_LT(at(26, 47), 64);   // a stroke
  EXPECT_GT(at(36, 47), 230);  // the fill between the glyphs
  EXPECT_GT(at(22, 47), 230);  // the fill at its end
  EXPECT_GT(at(30, 39), 230);  // the ground above it
}

// The cut end of a picture at the frame's bottom edge (a star's top) beside a line that stays
// clear of the edge is not part of the line, which would then count as cut.
TEST(LineFinderParts, LeavesTheCutEndOfAPictureAtTheEdgeOutOfTheLineBesideIt) {
  Page page(300, 100);
  page.glyphs(20, 82, 4, 0);
  page.fill(76, 82, 78, 97, 0);  // a "p": its stem reaches below the line
  page.fill(78, 83, 84, 85, 0);
  page.fill(83, 85, 85, 90, 0);
  page.fill(78, 90, 84, 92, 0);
  page.fill(110, 99, 117, 100, 150);  // the star's top, cut by the edge
  const native::system::FrameAnalysis frame = native::system::analyse_frame(page.g);
  expect_lines(frame.lines, {{20, 82, 65, 15}});
  EXPECT_EQ(rule_at(frame, page.g.width, 112, 99), native::system::DropRule::kEdgeRow);
}

// A row whose text changes size across a gap (a name and its small time) is found in two parts,
// the first joining the next, so that each is enlarged as its size needs; words of one size
// stay one line, but for words a line height apart, read apart and joined.
TEST(LineFinderParts, FindsTextOfTwoSizesInARowAsJoinedParts) {
  Page page(200, 90);
  for (int k = 0; k < 3; ++k)
    page.glyph(20 + 14 * k, 10, 30 + 14 * k, 22, 0);  // a name
  for (int k = 0; k < 4; ++k)
    page.glyph(66 + 8 * k, 15, 72 + 8 * k, 22, 90);  // its time, smaller and grey
  for (int k = 0; k < 3; ++k)
    page.glyph(20 + 14 * k, 50, 30 + 14 * k, 62, 0);  // words of one size
  for (int k = 0; k < 3; ++k)
    page.glyph(66 + 14 * k, 50, 76 + 14 * k, 62, 0);
  page.glyphs(20, 66, 2, 0);  // words of one size a line height apart
  page.glyphs(62, 66, 2, 0);
  expect_lines(native::system::find_text_lines(page.g), {{20, 10, 38, 12, true},
                                                         {66, 15, 30, 7, false},
                                                         {20, 50, 84, 12, false},
                                                         {20, 66, 24, 12, true},
                                                         {62, 66, 24, 12, false}});
}

// A dotted background: its dots, near text or not, are left out, so the lines are found as on
// plain ground; an ellipsis after the text, on no grid, stays with its line (read as a part of
// another size, joined to it).
TEST(LineFinderParts, LeavesTheDotsOfADottedBackgroundOut) {
  Page page(300, 100);
  for (int y = 0; y < 100; y += 20) {
    for (int x = 0; x < 300; x += 20)
      page.fill(x, y, x + 2, y + 2, 190);
  }
  for (int k = 0; k < 5; ++k) {
    page.glyph(25 + 20 * k, 5, 35 + 20 * k, 17, 0);
    page.glyph(25 + 20 * k, 45, 35 + 20 * k, 57, 0);
  }
  for (int x : {125, 129, 133})
    page.fill(x, 55, x + 2, 57, 0);  // "..."
  expect_lines(native::system::find_text_lines(page.g),
               {{25, 5, 90, 12}, {25, 45, 90, 12, true}, {125, 55, 10, 2}});
}

// A dot at mid-height between words, a space apart from them, is a separator: the row is read in
// parts, joined by " · ". A dot close to the glyphs (a full stop in code), a full stop at the foot
// of the glyphs and a colon's dots stay in the line.
TEST(LineFinderParts, CutsARowAtAMiddleDotBetweenWords) {
  Page page(200, 130);
  page.glyphs(20, 10, 3, 0);
  page.fill(68, 15, 70, 17, 0);  // a middle dot
  page.glyphs(80, 10, 3, 0);
  page.fill(121, 15, 123, 17, 0);  // and one close to the glyphs beside it
  page.glyphs(127, 10, 2, 0);
  page.glyphs(20, 40, 3, 0);
  page.fill(60, 50, 62, 52, 0);  // a full stop
  page.glyphs(72, 40, 3, 0);
  page.glyphs(20, 70, 3, 0);
  page.fill(60, 73, 62, 75, 0);  // a colon
  page.fill(60, 79, 62, 81, 0);
  page.glyphs(72, 70, 3, 0);
  for (const int x : {20, 34, 67, 81})  // a heading's larger dot, larger than a speck
    page.glyph(x, 100, x + 10, 120, 0);
  page.fill(53, 108, 58, 113, 0);  // round: its corners lighter
  for (const auto& [x, y] :
       {std::pair{53, 108}, std::pair{57, 108}, std::pair{53, 112}, std::pair{57, 112}})
    page.fill(x, y, x + 1, y + 1, 170);
  native::system::LineBox first{20, 10, 38, 12, true};
  first.joiner = " \u00B7 ";
  native::system::LineBox heading{20, 100, 24, 20, true};
  heading.joiner = " \u00B7 ";
  expect_lines(
      native::system::find_text_lines(page.g),
      {first, {80, 10, 71, 12}, {20, 40, 90, 12}, {20, 70, 90, 12}, heading, {67, 100, 24, 20}});
}

TEST(LineFinderParts, LightensOnlyTheGreysBetweenInkAndGround) {
  GreyImage g{4, 1, {0, 64, 128, 255}};
  native::system::lighten_edges(g, 0.8);
  EXPECT_EQ(g.pixels[0], 0);
  EXPECT_GT(g.pixels[1], 64);
  EXPECT_GT(g.pixels[2], 128);
  EXPECT_EQ(g.pixels[3], 255);
}

}  // namespace
}  // namespace bm
