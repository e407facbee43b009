// The trained recogniser's own steps on input made here: the detector's post-processing, the
// decoding of the recogniser's output, the assembly of lines, the settings.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "recognition/line_assembly.hpp"
#include "recognition/line_reader.hpp"
#include "recognition/recognizer.hpp"
#include "recognition/settings.hpp"
#include "recognition/text_detector.hpp"

namespace bm::recognition {
namespace {

ProbabilityMap map_with(int w, int h, const std::vector<std::pair<Box, float>>& regions) {
  ProbabilityMap m{w, h, std::vector<float>(static_cast<std::size_t>(w) * h, 0.0f)};
  for (const auto& [b, p] : regions)
    for (int y = b.y; y < b.y + b.height; ++y)
      for (int x = b.x; x < b.x + b.width; ++x)
        m.values[static_cast<std::size_t>(y) * w + x] = p;
  return m;
}

TEST(RecognitionDetector, FindsSureRegionsGrownToTheirLinesTopToBottom) {
  // A 100 x 10 core grows by 100 * 10 * 1.5 / 220 = 6.8 px on each side.
  const ProbabilityMap m = map_with(
      200, 100, {{{20, 60, 100, 10}, 0.9f}, {{20, 20, 40, 8}, 0.8f}, {{150, 20, 30, 8}, 0.4f}});
  const auto boxes = find_text_boxes(m, 200, 100, Settings{});
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].core, (Box{20, 20, 40, 8}));
  EXPECT_EQ(boxes[1].core, (Box{20, 60, 100, 10}));
  EXPECT_EQ(boxes[1].box, (Box{13, 53, 114, 24}));
  EXPECT_NEAR(boxes[1].score, 0.9f, 1e-5);
}

TEST(RecognitionDetector, ClipsGrownBoxesToTheFrameAndDropsSpecks) {
  const ProbabilityMap m = map_with(64, 32, {{{0, 0, 30, 6}, 0.9f}, {{50, 20, 2, 2}, 0.9f}});
  const auto boxes = find_text_boxes(m, 60, 30, Settings{});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].box.x, 0);
  EXPECT_EQ(boxes[0].box.y, 0);
}

TEST(RecognitionDetector, PadsTheInputToMultiplesOf32WithTheGround) {
  const GreyFrame f{33, 10, std::vector<std::uint8_t>(330, 0)};
  const Tensor t = detector_input(f);
  EXPECT_EQ(t.shape, (std::vector<std::int64_t>{1, 3, 32, 64}));
  EXPECT_NEAR(t.values[0], (0 - 0.485f) / 0.229f, 1e-5);
  EXPECT_NEAR(t.values[63], (1 - 0.485f) / 0.229f, 1e-5);
}

TEST(RecognitionReader, DecodesTheLikeliestClassesWithRepeatsJoinedAndBlanksDropped) {
  const CharacterSet set{{"", "a", "b", " "}};
  struct Case {
    std::vector<int> steps;
    std::string text;
  };
  const Case cases[] = {
      {{1, 1, 0, 2, 2}, "ab"},
      {{1, 0, 1, 3, 2}, "aa b"},
      {{0, 0, 0}, ""},
      {{2, 2, 2, 0}, "b"},
  };
  for (const Case& c : cases) {
    std::vector<float> p(c.steps.size() * 4, 0.0f);
    for (std::size_t t = 0; t < c.steps.size(); ++t)
      p[t * 4 + static_cast<std::size_t>(c.steps[t])] = 0.9f;
    const auto read = decode_ctc(p.data(), static_cast<int>(c.steps.size()), 4, set, 8.0);
    std::string text;
    for (const auto& r : read)
      text += r.text;
    EXPECT_EQ(text, c.text);
  }
  std::vector<float> p = {0, 0.7f, 0, 0, 0.9f, 0, 0, 0, 0, 0, 0.6f, 0};
  const auto read = decode_ctc(p.data(), 3, 4, set, 8.0);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_FLOAT_EQ(read[0].confidence, 0.7f);
  EXPECT_DOUBLE_EQ(read[0].x, 4.0);
  EXPECT_DOUBLE_EQ(read[1].x, 20.0);
}

TEST(RecognitionReader, ScalesACropToTheModelsHeight) {
  GreyFrame f{40, 20, std::vector<std::uint8_t>(800, 200)};
  const GreyFrame up = scaled_crop(f, Box{10, 5, 12, 10}, 48);
  EXPECT_EQ(up.height, 48);
  EXPECT_EQ(up.width, 58);
  EXPECT_EQ(up.pixels[100], 200);
  const GreyFrame down = scaled_crop(f, Box{0, 0, 40, 20}, 10);
  EXPECT_EQ(down.width, 20);
  EXPECT_EQ(down.pixels[5], 200);
}

// A recogniser model that reads each line of its input as one class: the line's grey level (its
// first pixel) as a count of tens, 1 + grey / 10. It keeps each run's input shape.
class GreyLevelModel : public OnnxModel {
 public:
  using OnnxModel::run;
  Status run(const Tensor& input, const std::function<Status(const TensorView&)>& use) override {
    {
      std::lock_guard lock(mutex_);
      shapes.push_back(input.shape);
      if (fail)
        return make_error("the model failed: test");
    }
    const std::int64_t n = input.shape[0], plane = input.shape[2] * input.shape[3];
    constexpr int kSteps = 4, kClasses = 30;
    std::vector<float> out(static_cast<std::size_t>(n) * kSteps * kClasses, 0.0f);
    for (std::int64_t k = 0; k < n; ++k) {
      const float v = input.values[static_cast<std::size_t>(k * 3 * plane)];
      const int grey = static_cast<int>(std::lround((v + 1.0f) * 127.5f));
      out[static_cast<std::size_t>(k) * kSteps * kClasses + 1 +
          static_cast<std::size_t>(grey / 10)] = 0.9f;
    }
    return use(TensorView{{n, kSteps, kClasses}, out});
  }
  Status release_memory(const Tensor&) override { return {}; }
  std::mutex mutex_;
  std::vector<std::vector<std::int64_t>> shapes;
  bool fail = false;
};

TEST(RecognitionReader, ReadsLinesOfSimilarWidthInOneRunEachInItsPlace) {
  // Lines of one height (each read twice as large), their widths and grey levels: two narrow
  // lines padded to the least width, two of 200 and 210 px (one run, a tenth apart allowed), one
  // of 400 px alone, three of 600 px (two in one run, which is then as wide as the runs may be,
  // and one alone).
  const std::vector<std::pair<int, int>> lines = {{400, 40},  {30, 10},  {600, 200}, {200, 70},
                                                  {600, 220}, {40, 100}, {210, 150}, {600, 240}};
  GreyFrame f{620, 24 * static_cast<int>(lines.size()), {}};
  f.pixels.assign(static_cast<std::size_t>(f.width) * f.height, 255);
  std::vector<Box> boxes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Box b{0, static_cast<int>(i) * 24, lines[i].first, 24};
    for (int y = b.y; y < b.y + b.height; ++y)
      for (int x = 0; x < b.width; ++x)
        f.pixels[static_cast<std::size_t>(y) * f.width + x] =
            static_cast<std::uint8_t>(lines[i].second);
    boxes.push_back(b);
  }
  CharacterSet set;
  for (int c = 0; c < 30; ++c)
    set.characters.push_back(c == 0 ? "" : std::to_string(c - 1));
  Settings settings;
  settings.batch_width_spread = 0.1;
  for (int workers : {1, 4}) {
    GreyLevelModel model;
    auto reads = read_lines(model, set, f, boxes, settings, workers);
    ASSERT_TRUE(reads) << reads.error();
    ASSERT_EQ(reads->size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ((*reads)[i].size(), 1u) << i;
      EXPECT_EQ((*reads)[i][0].text, std::to_string(lines[i].second / 10)) << i;
    }
    std::vector<std::vector<std::int64_t>> shapes = model.shapes;
    std::sort(shapes.begin(), shapes.end());
    EXPECT_EQ(
        shapes,
        (std::vector<std::vector<std::int64_t>>{
            {1, 3, 48, 800}, {1, 3, 48, 1200}, {2, 3, 48, 320}, {2, 3, 48, 420}, {2, 3, 48, 1200}}))
        << workers;
  }
  // By default only lines of one padded width share a run.
  GreyLevelModel by_width;
  ASSERT_TRUE(read_lines(by_width, set, f, boxes, Settings{}, 2));
  EXPECT_EQ(by_width.shapes.size(), 6u);
  Settings one_each;
  one_each.batch_lines = 1;
  GreyLevelModel model;
  ASSERT_TRUE(read_lines(model, set, f, boxes, one_each, 3));
  EXPECT_EQ(model.shapes.size(), lines.size());
  model.fail = true;
  auto failed = read_lines(model, set, f, boxes, Settings{}, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the model failed: test");
}

TEST(RecognitionThreads, AsManyAsTheCoresThisProcessMayUseAtMostSix) {
  EXPECT_EQ(thread_count(3), 3);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(thread_count(0), std::clamp(CPU_COUNT(&allowed), 1, 6));
  // Held to one core, as a CPU set or taskset does.
  int first = 0;
  while (!CPU_ISSET(first, &allowed))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(thread_count(0), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// A frame with black bars for glyphs at the given [start, end) columns, rows 10..29.
GreyFrame glyphs(int width, const std::vector<std::pair<int, int>>& runs) {
  GreyFrame f{width, 40, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 40, 255)};
  for (const auto& [a, b] : runs)
    for (int y = 10; y < 30; ++y)
      for (int x = a; x < b; ++x)
        f.pixels[static_cast<std::size_t>(y) * width + x] = 0;
  return f;
}

ReadCharacter at(const std::string& t, double x, float c = 0.99f, const std::string& other = "") {
  return ReadCharacter{t, c, x, other, other.empty() ? 0.0f : 0.01f};
}

std::vector<std::string> texts_of(const std::vector<RecognizedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back(l.text);
  return out;
}

TEST(RecognitionAssembly, FindsTheGapsInABoxsInk) {
  const GreyFrame f = glyphs(100, {{10, 20}, {22, 30}, {40, 50}});
  const auto gaps = ink_gaps(f, Box{0, 5, 100, 30});
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].start, 20);
  EXPECT_EQ(gaps[0].end, 22);
  EXPECT_EQ(gaps[1].start, 30);
  EXPECT_EQ(gaps[1].end, 40);
}

TEST(RecognitionAssembly, PutsSpacesAtWordGapsBesideLatinCharactersOnly) {
  // Box 30 px high: a gap of 10 px is a word's, 2 px a letter's; none between CJK characters.
  const GreyFrame f = glyphs(200, {{10, 20}, {22, 30}, {40, 50}, {52, 60}, {70, 80}, {90, 100}});
  const Box box{0, 5, 200, 30};
  BoxReading r{TextBox{box, box, 0.9f},
               {at("a", 15), at("b", 26), at("c", 45), at("d", 56), at("中", 75), at("文", 95)}};
  const auto lines = assemble_lines({r}, f, Settings{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "ab cd 中文");
}

TEST(RecognitionAssembly, LeavesPicturesOut) {
  const GreyFrame f = glyphs(300, {{10, 30}, {60, 70}, {72, 80}, {82, 90}, {130, 150}});
  const Box box{0, 5, 300, 30};
  struct Case {
    const char* name;
    std::vector<ReadCharacter> read;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an unsure short line", {at("全", 20, 0.5f)}, {}},
      {"a sure short line", {at("好", 20, 0.95f)}, {"好"}},
      {"an unsure piece apart at the start",
       {at("回", 20, 0.6f), at("a", 65), at("b", 76), at("c", 86)},
       {"abc"}},
      {"an unsure piece apart at the end",
       {at("a", 65), at("b", 76), at("c", 86), at(">", 140, 0.5f)},
       {"abc"}},
      {"a sure piece apart at the end",
       {at("a", 65), at("b", 76), at("c", 86), at("8", 140, 0.98f)},
       {"abc 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = assemble_lines({BoxReading{TextBox{box, box, 0.9f}, c.read}}, f, Settings{});
    std::vector<std::string> texts;
    for (const auto& l : lines)
      texts.push_back(l.text);
    EXPECT_EQ(texts, c.want);
  }
}

TEST(RecognitionAssembly, ReadsEachWordAsTheKindOfCharactersItIsMadeOf) {
  // Glyphs 6 px wide with 2 px between them, a word's gap of 12 px before the second word.
  const GreyFrame f = glyphs(
      300,
      {{10, 16}, {18, 24}, {26, 32}, {34, 40}, {52, 58}, {60, 66}, {68, 74}, {76, 82}, {84, 90}});
  const Box box{0, 5, 300, 30};
  const double x[] = {13, 21, 29, 37, 55, 63, 71, 79, 87};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> read;  // each character, what else it was
    std::string want;
  };
  const Case cases[] = {
      {"a zero in a word of capitals", {{"I", ""}, {"N", ""}, {"F", ""}, {"0", "O"}}, "INFO"},
      {"a one starting a word", {{"1", "l"}, {"o", ""}, {"g", ""}, {"s", ""}}, "logs"},
      {"a zero inside a word", {{"r", ""}, {"0", "o"}, {"o", ""}, {"t", ""}}, "root"},
      {"a capital zero beside a capital", {{"i", ""}, {"0", "o"}, {"S", ""}}, "iOS"},
      {"a number's unit stays", {{"1", "l"}, {"m", ""}, {"s", ""}}, "1ms"},
      {"a version after a word stays", {{"m", ""}, {"e", ""}, {"s", ""}, {"0", "o"}}, "mes0"},
      {"a hex number stays", {{"7", ""}, {"f", ""}, {"3", ""}, {"0", "o"}}, "7f30"},
      {"a digit seen as nothing else stays", {{"r", ""}, {"0", ""}, {"o", ""}, {"t", ""}}, "r0ot"},
      {"a letter in a number", {{"1", ""}, {"0", ""}, {"o", "0"}, {"0", ""}}, "1000"},
      {"a small letter ending a word of capitals", {{"G", ""}, {"N", ""}, {"u", "U"}}, "GNU"},
      {"a capital ending a small word", {{"L", ""}, {"i", ""}, {"n", ""}, {"X", "x"}}, "Linx"},
      {"a capital inside a word stays", {{"K", ""}, {"e", ""}, {"Z", "z"}, {"h", ""}}, "KeZh"},
      {"words apart are read alone",
       {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"1", "l"}, {"0", "o"}, {"0", "o"}},
       "abcd 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReadCharacter> read;
    for (std::size_t i = 0; i < c.read.size(); ++i)
      read.push_back(at(c.read[i].first, x[i], 0.99f, c.read[i].second));
    const auto lines = assemble_lines({BoxReading{TextBox{box, box, 0.9f}, read}}, f, Settings{});
    EXPECT_EQ(texts_of(lines), std::vector<std::string>{c.want});
  }
}

TEST(RecognitionAssembly, LeavesAnUnsurePictureBesideTheTextOut) {
  // A word at 60..90, a picture of two strokes 14 px before it or after it.
  const GreyFrame f =
      glyphs(300, {{30, 34}, {38, 44}, {60, 68}, {70, 78}, {80, 90}, {104, 110}, {114, 118}});
  const Box box{0, 5, 300, 30};
  struct Case {
    const char* name;
    std::vector<ReadCharacter> read;
    std::string want;
  };
  const Case cases[] = {
      {"a sound wave before a duration",
       {at("-", 32, 0.52f), at(")", 41, 0.7f), at("1", 64), at("2", 74), at("\"", 85)},
       "12\""},
      {"strokes after the text",
       {at("a", 64), at("b", 74), at("c", 85), at("(", 107, 0.9f), at("-", 116, 0.5f)},
       "abc"},
      {"sure characters stay",
       {at("a", 64), at("b", 74), at("c", 85), at("o", 107), at("k", 116)},
       "abc ok"},
      {"a count stays",
       {at("a", 64), at("b", 74), at("c", 85), at("1", 107, 0.6f), at("2", 116, 0.6f)},
       "abc 12"},
      {"a list's marker stays",
       {at("-", 41, 0.6f), at("a", 64), at("b", 74), at("c", 85)},
       "- abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = assemble_lines({BoxReading{TextBox{box, box, 0.9f}, c.read}}, f, Settings{});
    EXPECT_EQ(texts_of(lines), std::vector<std::string>{c.want});
  }
}

// A white frame with black rectangles.
GreyFrame with_rects(int w, int h, const std::vector<Box>& rects) {
  GreyFrame f{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 255)};
  for (const Box& r : rects)
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x)
        f.pixels[static_cast<std::size_t>(y) * w + x] = 0;
  return f;
}

BoxReading reading(const Box& box, const Box& core, const std::string& text) {
  return BoxReading{TextBox{box, core, 0.9f}, {at(text, core.x + core.width / 2.0)}};
}

TEST(RecognitionAssembly, SplitsARowAtAColumnsBorderAndJoinsASmallTimeToItsLine) {
  // Ink of three parts on one row: "ab" at 20..60, "cd" at 100..140 and "ef" at 200..240, rows
  // 40..56; a border at x 170 from 20 to 80 (past the text's height) between the last two; an
  // icon's outline at x 80, no taller than the text, between the first two.
  const Box ab{20, 40, 40, 16}, cd{100, 40, 40, 16}, ef{200, 40, 40, 16};
  const GreyFrame f = with_rects(300, 100, {ab, cd, ef, {170, 20, 1, 60}, {80, 40, 1, 16}});
  const auto grown = [](const Box& b) { return Box{b.x - 4, b.y - 4, b.width + 8, b.height + 8}; };
  const auto core = [](const Box& b) { return Box{b.x + 2, b.y + 3, b.width - 4, b.height - 6}; };
  const auto lines =
      assemble_lines({reading(grown(ab), core(ab), "ab"), reading(grown(cd), core(cd), "cd"),
                      reading(grown(ef), core(ef), "ef")},
                     f, Settings{});
  EXPECT_EQ(texts_of(lines), (std::vector<std::string>{"ab cd", "ef"}));

  // A bubble's text 16 px high and its time 9 px high sharing the text's bottom: one line; a
  // line 9 px high below the text's middle, reaching under it, is not.
  const Box text{20, 40, 100, 16}, time{140, 47, 30, 9}, below{20, 60, 100, 9};
  const GreyFrame g = with_rects(300, 100, {text, time, below});
  const auto joined = assemble_lines(
      {reading(grown(text), core(text), "好的"), reading(grown(time), core(time), "10:05"),
       reading(grown(below), core(below), "下")},
      g, Settings{});
  EXPECT_EQ(texts_of(joined), (std::vector<std::string>{"好的 10:05", "下"}));
}

TEST(RecognitionAssembly, ALinesBoxIsItsOwnInk) {
  // Lines 18 px apart whose grown boxes reach into each other: each box holds its own ink only.
  const Box upper{20, 20, 60, 14}, lower{20, 38 + 1, 60, 14};
  const GreyFrame f = with_rects(200, 80, {upper, lower});
  const Box grown_upper{16, 14, 68, 27}, grown_lower{16, 33, 68, 27};
  const auto lines = assemble_lines(
      {reading(grown_upper, {22, 23, 56, 8}, "上"), reading(grown_lower, {22, 42, 56, 8}, "下")}, f,
      Settings{});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].box, upper);
  EXPECT_EQ(lines[1].box, lower);
}

TEST(RecognitionAssembly, LeavesABadgesCountOutInADarkThemesFrame) {
  // The frame as a dark theme's grey turned over: ground 226, text 0, a badge's disc of 179 (a
  // little lighter than the ground before the turn) with its count in it.
  GreyFrame f{200, 40, std::vector<std::uint8_t>(200 * 40, 226), true};
  const auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        f.pixels[static_cast<std::size_t>(y) * 200 + x] = v;
  };
  for (int x : {10, 16, 22, 28, 34, 40})  // the strokes of two glyphs
    fill(x, 12, x + 2, 28, 0);
  fill(60, 11, 78, 29, 179);  // the disc, a square here
  fill(66, 15, 72, 25, 0);
  const Box box{6, 8, 76, 24};
  const auto lines = assemble_lines(
      {BoxReading{TextBox{box, box, 0.9f}, {at("消", 17), at("息", 35), at("2", 69, 0.98f)}}}, f,
      Settings{});
  EXPECT_EQ(texts_of(lines), std::vector<std::string>{"消息"});
}

TEST(RecognitionAssembly, LeavesALetterAvatarBeforeANameOut) {
  // A light glyph on a patch of its own colour, a name to its right past a gap wider than the
  // glyph; the box hugs the glyph, whose strokes cover too much of the patch for a filled shape.
  struct Case {
    const char* name;
    int patch;     // the patch's grey; the ground's when there is none
    bool in_dark;  // a dark theme's frame, its grey turned over
    int patch_x0;  // where the patch starts on the left
    bool named;    // a name right of it
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a disc before a name", 150, false, 16, true, {"张三 10:31"}},
      {"in a dark theme's frame", 150, true, 16, true, {"张三 10:31"}},
      {"no patch: a character before a name", 255, false, 16, true, {"张三 10:31", "李"}},
      {"a patch wider than high (a tag)", 150, false, 5, true, {"张三 10:31", "李"}},
      {"alone, as a short message's bubble", 150, false, 16, false, {"李"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t ground = c.in_dark ? 30 : 255, text = c.in_dark ? 230 : 0;
    GreyFrame f{200, 60, std::vector<std::uint8_t>(200 * 60, ground), c.in_dark};
    const auto fill = [&](int x0, int y0, int x1, int y1, int v) {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          f.pixels[static_cast<std::size_t>(y) * 200 + x] = static_cast<std::uint8_t>(v);
    };
    const int patch = c.patch == 255 ? ground : (c.in_dark ? 255 - c.patch : c.patch);
    fill(c.patch_x0, 12, 52, 48, patch);
    for (int x : {25, 30, 35})  // the glyph's strokes, of the ground's grey
      fill(x, 22, x + 2, 38, c.patch == 255 ? text : ground);
    fill(25, 29, 37, 31, c.patch == 255 ? text : ground);
    std::vector<BoxReading> read{
        BoxReading{TextBox{{24, 21, 14, 18}, {25, 22, 12, 16}, 0.9f}, {at("李", 31, 0.95f)}}};
    if (c.named) {
      for (int x : {66, 72, 78, 96, 102})
        fill(x, 16, x + 2, 30, text);
      read.push_back(BoxReading{TextBox{{62, 12, 46, 22}, {66, 16, 38, 14}, 0.9f},
                                {at("张", 70), at("三", 78), at(" ", 88), at("10:31", 99)}});
    }
    EXPECT_EQ(texts_of(assemble_lines(read, f, Settings{})), c.want);
  }
}

TEST(RecognitionAssembly, JoinsTheBoxesOfARowAndMakesLinesAtTheEdgesUnsure) {
  GreyFrame f = glyphs(300, {{10, 14}, {200, 204}});
  for (int y = 30; y < 40; ++y)  // the lower line's ink reaches the bottom edge
    f.pixels[static_cast<std::size_t>(y) * 300 + 15] = 0;
  const Box name{5, 5, 30, 30}, time{195, 7, 30, 28}, below{5, 40 - 12, 30, 12};
  const auto lines = assemble_lines({BoxReading{TextBox{time, time, 0.9f}, {at("1", 210)}},
                                     BoxReading{TextBox{below, below, 0.9f}, {at("x", 20)}},
                                     BoxReading{TextBox{name, name, 0.9f}, {at("张", 20)}}},
                                    f, Settings{});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "张 1");
  EXPECT_EQ(lines[0].box, (Box{10, 10, 194, 25}));  // the ink of both parts, the lower line's too
  EXPECT_NEAR(lines[0].confidence, 0.99f, 1e-5);
  EXPECT_EQ(lines[1].text, "x");
  EXPECT_NEAR(lines[1].confidence, 0.99f * 0.45f, 1e-5);
}

TEST(RecognitionSettings, SetsANamedThresholdAndRefusesOthers) {
  Settings s;
  EXPECT_TRUE(set_setting(s, "box_score=0.7").ok());
  EXPECT_DOUBLE_EQ(s.box_score, 0.7);
  EXPECT_EQ(set_setting(s, "box_scor=0.7").error(), "no such setting: box_scor");
  EXPECT_EQ(set_setting(s, "box_score=x").error(), "not a number: box_score=x");
  EXPECT_EQ(set_setting(s, "box_score").error(), "a setting is name=value: box_score");
  EXPECT_NE(describe(s).find("box_score=0.7\n"), std::string::npos);
}

}  // namespace
}  // namespace bm::recognition
