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
  // lines padded to the least width, two of 200 and 210 px (one run), one of 400 px alone, three
  // of 600 px (two in one run, which is then as wide as the runs may be, and one alone).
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
  for (int workers : {1, 4}) {
    GreyLevelModel model;
    auto reads = read_lines(model, set, f, boxes, Settings{}, workers);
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

ReadCharacter at(const std::string& t, double x, float c = 0.99f) {
  return ReadCharacter{t, c, x};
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
