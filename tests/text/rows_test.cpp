/*
 * Tests the text layer. merge_lines_by_bbox turns recognised fragments into rows, and join_group
 * orders a group by its key and joins it. normalize_text reduces text to a comparison key, which
 * text_hash and unique_lines use to drop repeats. filter_ocr_lines_by_text maps kept rows back to
 * fragments, and detect_loading looks for loading markers. Together the merge cases show the
 * steps: drop fragments below the confidence floor, with NaN confidence or with blank text; sort
 * by box centre; group while a centre is near the group's mean; then join each group by x.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace bm::text {
namespace {

// Used as a confidence that must be dropped, and as box values whose fragments must still survive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A line whose box centre is at `centre` (box height 10).
OcrLine line(std::string text, double x, double centre, double confidence = 0.9) {
  // The box starts 5 above the centre and is 10 high, so its middle lands on centre; x places the
  // fragment within its row.
  return OcrLine{std::move(text), BBox{x, centre - 5, 40, 10}, confidence};
}

// A fragment joins a group only when its centre is closer than threshold to the group's mean
// centre; min_confidence is the floor a fragment must reach, and rows is the expected output.
struct MergeCase {
  const char* name;
  std::vector<OcrLine> lines;
  double threshold;
  double min_confidence;
  std::vector<std::string> rows;
};

class MergeLines : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeLines, GivesRows) {
  const auto& c = GetParam();
  EXPECT_EQ(merge_lines_by_bbox(c.lines, c.threshold, c.min_confidence), c.rows);
}

// Worked example from MeanOfWholeGroupNotPredecessor: a at 0 and b at 10 form a group with mean 5.
// c at 22 is 17 from that mean and splits, though it is only 12 from b. An equal difference also
// splits, so a zero or negative threshold gives each fragment its own row.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeLines,
    testing::Values(
        MergeCase{"NoLines", {}, 15, 0.5, {}},
        MergeCase{
            "AllBelowConfidence", {line("a", 0, 10, 0.4), line("b", 0, 50, 0.1)}, 15, 0.5, {}},
        MergeCase{"BlankTexts",
                  {line("", 0, 10), line(" \t\n", 0, 50), line("\u3000\u00a0\u2028", 0, 90)},
                  15,
                  0.5,
                  {}},
        MergeCase{
            "ConfidenceEqualToMinimumTakesPart", {line("kept", 0, 10, 0.5)}, 15, 0.5, {"kept"}},
        MergeCase{"NaNConfidenceDropped",
                  {line("dropped", 0, 10, kNaN), line("kept", 0, 50, 0.6)},
                  15,
                  0.0,
                  {"kept"}},
        MergeCase{"OneRowOrderedByX",
                  {line("Name", 40, 100), line("12:01", 10, 108)},
                  15,
                  0.5,
                  {"12:01 Name"}},
        MergeCase{"DifferenceEqualToThresholdSplits",
                  {line("a", 0, 100), line("b", 0, 115)},
                  15,
                  0.5,
                  {"a", "b"}},
        MergeCase{"JustBelowThresholdJoins",
                  {line("a", 0, 100), line("b", 10, 114.999)},
                  15,
                  0.5,
                  {"a b"}},
        MergeCase{"MeanOfWholeGroupNotPredecessor",
                  {line("a", 0, 0), line("b", 10, 10), line("c", 0, 22)},
                  15,
                  0.5,
                  {"a b", "c"}},
        MergeCase{"ZeroThresholdRowPerFragment",
                  {line("a", 0, 10), line("b", 10, 10)},
                  0,
                  0.5,
                  {"a", "b"}},
        MergeCase{"NegativeThresholdRowPerFragment",
                  {line("a", 0, 10), line("b", 10, 10)},
                  -1,
                  0.5,
                  {"a", "b"}},
        MergeCase{"TopToBottomWhateverTheInputOrder",
                  {line("third", 0, 300), line("first", 0, 10), line("second", 0, 150)},
                  15,
                  0.5,
                  {"first", "second", "third"}},
        MergeCase{"TextsTrimmed",
                  {line("  left ", 0, 10), line("\u3000right\t", 50, 12)},
                  15,
                  0.5,
                  {"left right"}},
        MergeCase{"EqualKeysKeepRecognitionOrder",
                  {line("first", 5, 10), line("second", 5, 10), line("third", 5, 10)},
                  15,
                  0.5,
                  {"first second third"}},
        MergeCase{"SortedByCentreBeforeGrouping",
                  // In input order 28 would split from 0 and 14 from 28.
                  {line("a", 0, 0), line("c", 0, 28), line("b", 0, 14)},
                  15,
                  0.5,
                  {"a b", "c"}},
        MergeCase{"LowConfidenceFragmentDoesNotJoin",
                  {line("a", 0, 10), line("noise", 5, 12, 0.1)},
                  15,
                  0.5,
                  {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fragments with NaN or infinite boxes stay in some row rather than being dropped; only the order
// of the finite ones relative to each other is fixed.
TEST(MergeLines, NonFiniteBoxesKeepEveryFragment) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<OcrLine> lines = {
      line("a", 0, 10),    OcrLine{"b", BBox{kNaN, kNaN, 10, 10}, 0.9},
      line("c", kNaN, 12), OcrLine{"d", BBox{0, inf, 10, 10}, 0.9},
      line("e", 3, 200),   OcrLine{"f", BBox{-inf, 5, 10, kNaN}, 0.9},
  };
  const auto rows = merge_lines_by_bbox(lines, 15, 0.5);
  // Joining all rows with spaces lets one search find each fragment's text wherever it landed.
  std::string all;
  for (const auto& r : rows)
    all += r + " ";
  for (const char* t : {"a", "b", "c", "d", "e", "f"})
    EXPECT_NE(all.find(t), std::string::npos) << t;
  // Finite fragments keep their places relative to each other.
  EXPECT_LT(all.find('a'), all.find('e'));
}

// Entries are ordered by their third value and joined with single spaces; equal keys keep input
// order, as x1 before x2 shows.
TEST(JoinGroup, OrdersByXStablyAndJoinsWithOneSpace) {
  EXPECT_EQ(join_group({{"only", 5, 10}}), "only");
  EXPECT_EQ(join_group({{"c", 0, 30}, {"a", 0, 10}, {"b", 0, 20}}), "a b c");
  EXPECT_EQ(join_group({{"x1", 0, 10}, {"x2", 0, 10}, {"before", 0, 5}}), "before x1 x2");
  EXPECT_EQ(join_group({}), "");
  // Where NaN keys land is left open, so the test checks only the length of 5 (three letters and
  // two spaces) and that each letter is present.
  const auto with_nan = join_group({{"p", 0, kNaN}, {"q", 0, 1}, {"r", 0, kNaN}});
  EXPECT_EQ(with_nan.size(), 5u);
  for (char ch : {'p', 'q', 'r'})
    EXPECT_NE(with_nan.find(ch), std::string::npos);
}

struct NormCase {
  const char* name;
  const char* in;
  const char* out;
};

class Normalize : public testing::TestWithParam<NormCase> {};

// normalize_text keeps letters, digits, number-category characters and ideographs, and lowercases
// them with the full mapping. The cases show that filtering comes before case mapping. The dot
// above from İ survives even though a combining acute in the input is dropped. The final sigma is
// judged after spaces are gone.
TEST_P(Normalize, KeepsLettersDigitsIdeographsLowerCased) {
  EXPECT_EQ(normalize_text(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Normalize,
    testing::Values(NormCase{"Punctuated", "  Hello, World! ", "helloworld"},
                    NormCase{"Plain", "hello world", "helloworld"},
                    NormCase{"Chinese", "你好，世界！", "你好世界"},
                    NormCase{"Time", "12:30", "1230"}, NormCase{"NothingCounts", "—— !!", ""},
                    NormCase{"Empty", "", ""}, NormCase{"GreekFinalSigma", "ΟΔΟΣ", "οδος"},
                    NormCase{"GreekSigmaNotFinal", "ΣΑ", "σα"},
                    // The space is dropped first, so only the last sigma ends a word.
                    NormCase{"GreekSigmaAfterFilter", "ΟΔΟΣ ΟΔΟΣ", "οδοσοδος"},
                    NormCase{"FullMappingKeepsDotAbove", "İ", "i\u0307"},
                    NormCase{"NumberCategories", "Ⅻ²½٣", "ⅻ²½٣"},
                    NormCase{"CombiningMarkDropped", "e\u0301", "e"},
                    NormCase{"EmojiAndSymbolsDropped", "👍 ok ✓ $€", "ok"},
                    NormCase{"IdeographRangeEnds", "\u4e00\u9fff\u3400", "\u4e00\u9fff\u3400"},
                    NormCase{"FullWidthLatin", "ＡＢＣ", "ａｂｃ"},
                    NormCase{"IllFormedBytesDropped",
                             "a\xff\xfe"
                             "b",
                             "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs with the same normalised text share one digest, as the first two show; when nothing
// survives normalisation the result is an empty string, not a digest.
TEST(TextHash, IsMd5OfNormalisedTextOrEmpty) {
  EXPECT_EQ(text_hash("  Hello, World! "), "fc5e038d38a57032085441e7fe7010b0");
  EXPECT_EQ(text_hash("hello world"), "fc5e038d38a57032085441e7fe7010b0");
  EXPECT_EQ(text_hash("你好，世界！"), "65396ee4aad0b4f17aacd1c6112ee364");
  EXPECT_EQ(text_hash("12:30"), "4122cb13c7a474c1976c9706ae36521d");
  EXPECT_EQ(text_hash("—— !!"), "");
  EXPECT_EQ(text_hash(" \u3000 "), "");
}

TEST(UniqueLines, DropsRepeatsRunWide) {
  SeenKeys seen;
  // seen carries keys across calls, so a row repeated in a later call is still a duplicate. "…"
  // normalises to nothing, so it is neither returned nor counted and adds no key.
  auto [fresh, dups] = unique_lines({"Hello World", "hello, world!", "…"}, seen);
  EXPECT_EQ(fresh, std::vector<std::string>{"Hello World"});
  EXPECT_EQ(dups, 1u);
  EXPECT_EQ(seen.size(), 1u);

  auto [again, dups2] = unique_lines({"HELLO WORLD"}, seen);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(dups2, 1u);

  // "  New Row  " repeats "new row" inside the same call; the first spelling seen is the one kept.
  auto [next, dups3] = unique_lines({"new row", "  New Row  ", "other"}, seen);
  EXPECT_EQ(next, (std::vector<std::string>{"new row", "other"}));
  EXPECT_EQ(dups3, 1u);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(UniqueLines, NoRowsNoChange) {
  SeenKeys seen;
  auto [fresh, dups] = unique_lines({}, seen);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(dups, 0u);
  EXPECT_TRUE(seen.empty());
}

TEST(FilterOcrLines, MatchesLinesByTheirOwnKey) {
  // A row merged from two lines has a key neither line has.
  std::vector<OcrLine> lines = {line("Alice", 0, 10), line("10:30", 80, 12)};
  const auto rows = merge_lines_by_bbox(lines, 15, 0.5);
  ASSERT_EQ(rows, std::vector<std::string>{"Alice 10:30"});
  // Neither fragment's key equals the merged row's key, so nothing matches; an empty row list
  // matches nothing either.
  EXPECT_TRUE(filter_ocr_lines_by_text(lines, rows).empty());

  EXPECT_TRUE(filter_ocr_lines_by_text(lines, {}).empty());
}

TEST(FilterOcrLines, FirstLineInRecognitionOrderWhateverItsConfidence) {
  // Confidence plays no part in the choice; the earlier fragment wins.
  std::vector<OcrLine> lines = {line("OK", 0, 10, 0.2), line("OK", 0, 50, 0.95)};
  const auto out = filter_ocr_lines_by_text(lines, {"OK"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], lines[0]);
}

TEST(FilterOcrLines, EachKeptRowUsedOnce) {
  std::vector<OcrLine> lines = {line("b", 0, 5), line("a", 0, 10), line("A!", 0, 20),
                                line("a", 0, 30), line("c", 0, 40)};
  // Each row consumes one match. "A!" normalises to a and takes the second a, so the "a" at index
  // 3 finds no row left and "b" has none at all. The output follows the order of lines, not of
  // rows.
  const auto out = filter_ocr_lines_by_text(lines, {"a", "c", "a"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], lines[1]);
  EXPECT_EQ(out[1], lines[2]);
  EXPECT_EQ(out[2], lines[4]);
}

struct LoadingCase {
  std::vector<std::string> rows;
  bool loading;
};

class DetectLoading : public testing::TestWithParam<LoadingCase> {};

TEST_P(DetectLoading, FindsMarkers) {
  EXPECT_EQ(detect_loading(GetParam().rows), GetParam().loading);
}

// Any single row holding a marker is enough. Case is ignored for ASCII "loading", which also
// matches inside "uploading". The full-width spelling, "加载完成" and markers split by a space are not
// found.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectLoading,
    testing::Values(LoadingCase{{}, false}, LoadingCase{{"Loading more"}, true},
                    LoadingCase{{"正在加载…"}, true}, LoadingCase{{"加载中"}, true},
                    LoadingCase{{"Loading…"}, true}, LoadingCase{{"LOADING"}, true},
                    LoadingCase{{"ＬＯＡＤＩＮＧ"}, false}, LoadingCase{{"加载完成"}, false},
                    LoadingCase{{"load ing", "正在 加载"}, false},
                    LoadingCase{{"first", "still uploading"}, true}));

}  // namespace
}  // namespace bm::text
