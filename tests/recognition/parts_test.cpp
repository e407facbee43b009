// The trained recogniser's own steps on input made here: the detector's post-processing, the
// decoding of the recogniser's output, the assembly of lines, the settings.
#include <gtest/gtest.h>

#include "recognition/line_assembly.hpp"
#include "recognition/line_reader.hpp"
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

// A frame with black bars for glyphs at the given [start, end) columns, rows 10..29.
GreyFrame glyphs(int width, const std::vector<std::pair<int, int>>& runs) {
  GreyFrame f{width, 40, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 40, 255)};
  for (const auto& [a, b] : runs)
    for (int y = 10; y < 30; ++y)
      for (int x = a; x < b; ++x)
        f.pixels[static_cast<std::size_t>(y) * width + x] = 0;
  return f;
}

ReadCharacter at(const std::string& t, double x, float c = 0.99f) {
  return ReadCharacter{t, c, x, {}, 0};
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
