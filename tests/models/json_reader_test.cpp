/*
 * Exercises the readers that turn JSON into Region, CaptureOptions, preset input and AppSettings,
 * together with the exact error texts they give. Command arguments arrive as parsed nlohmann::json
 * values and go through read_region, read_capture_options and read_preset_input. Settings text
 * goes through parse_app_settings, which sees key order, repeated keys and trailing characters.
 * Every record is accepted either as an object with named fields or as an array holding all fields
 * in declaration order. Errors name the found type and the expected type in one fixed wording, so
 * the tests compare whole strings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/json_reader.hpp"
#include "models/json_writer.hpp"

namespace bm {
namespace {

// Reads a JSON text through the command-argument path (a parsed value, keys sorted).
template <class F>
std::string arg_error(F read, const char* text) {
  // The text must first parse as JSON; only the reader's own failure becomes the returned string,
  // and success becomes "ok".
  auto r = read(nlohmann::json::parse(text));
  return r.ok() ? "ok" : r.error();
}

TEST(JsonReader, RegionObjectAndArrayForms) {
  auto r = read_region(nlohmann::json::parse(R"({"x":10,"y":20,"width":300,"height":400})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The object form leaves out displayId, which reads as nullopt, and writing the record back puts
  // displayId last as null.
  EXPECT_EQ(*r, (Region{10, 20, 300, 400, std::nullopt}));
  EXPECT_EQ(to_json(*r), R"({"x":10,"y":20,"width":300,"height":400,"displayId":null})");
  // The array form takes the five fields by position, with null for displayId.
  auto a = read_region(nlohmann::json::parse("[10,20,300,400,null]"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, *r);
}

struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(JsonReader, RegionErrors) {
  // An array must hold exactly five elements: a short one reports the expected count and a long
  // one reports that fewer were expected. Numbers given as strings, arrays or objects in number
  // fields, and an integer displayId are refused rather than converted.
  std::vector<ErrorCase> cases = {
      {"[10,20,300,400]", "invalid length 4, expected struct Region with 5 elements"},
      {"[10,20,300,400,null,1]", "invalid length 6, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct Region with 5 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct Region)"},
      {"5", "invalid type: integer `5`, expected struct Region"},
      {"-5", "invalid type: integer `-5`, expected struct Region"},
      {"true", "invalid type: boolean `true`, expected struct Region"},
      {"null", "invalid type: null, expected struct Region"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Region"},
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", R"(invalid type: string "1", expected f64)"},
      {R"({"x":1,"y":2,"width":3,"height":4,"displayId":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"x":[],"y":2,"width":3,"height":4})", "invalid type: sequence, expected f64"},
      {R"({"x":{},"y":2,"width":3,"height":4})", "invalid type: map, expected f64"},
  };
  for (const auto& c : cases) {
    // The lambda wraps read_region so the template helper can call it the same way as the other
    // readers.
    EXPECT_EQ(arg_error([](const nlohmann::json& v) { return read_region(v); }, c.input), c.error)
        << c.input;
  }
}

TEST(JsonReader, CaptureOptions) {
  const char* base = R"("region":{"x":0,"y":0,"width":10,"height":10},"direction":"up")";
  auto read = [](const nlohmann::json& v) { return read_capture_options(v); };
  // maxFrames and presetId must be integers. Floats are refused even when whole, such as 2.0 or
  // 1e2, and 1e2 is shown in the error as 100.0. 2^63 is one past the i64 maximum and gives an
  // invalid value error. The array form of CaptureOptions needs seven elements.
  std::vector<ErrorCase> cases = {
      {R"({"region":[0,0,10,10,null],"direction":"up","maxFrames":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"region":[0,0,10,10,null],"direction":"up","maxFrames":1e2})",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"region":[0,0,10,10,null],"direction":"up","maxFrames":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"region":[0,0,10,10,null],"direction":"up","maxFrames":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"region":[0,0,10,10,null],"direction":"up","presetId":"1"})",
       R"(invalid type: string "1", expected i64)"},
      {R"({"region":[0,0,10,10,null],"direction":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"direction":"up"})", "missing field `region`"},
      {R"({"region":[0,0,10,10],"direction":"up"})",
       "invalid length 4, expected struct Region with 5 elements"},
      {"[[0,0,10,10,null],\"up\"]",
       "invalid length 2, expected struct CaptureOptions with 7 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arg_error(read, c.input), c.error) << c.input;

  // Whether maxFrames is absent or null, max_frames stays empty, and unknown keys, nested ones
  // included, are skipped without error.
  for (const char* extra : {"", R"(,"maxFrames":null)", R"(,"unknown":{"a":[1,2]},"z":[])"}) {
    std::string text = std::string("{") + base + extra + "}";
    auto r = read_capture_options(nlohmann::json::parse(text));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->max_frames.has_value());
  }
  // A negative maxFrames and an INT64_MAX scrollUnits are both accepted, and direction takes any
  // string, sideways included.
  auto full = read_capture_options(nlohmann::json::parse(
      R"({"region":[1,2,3,4,"d"],"direction":"sideways","presetId":2,"appLabel":"a",)"
      R"("outputBasename":"b","maxFrames":-3,"scrollUnits":9223372036854775807})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full,
            (CaptureOptions{Region{1, 2, 3, 4, "d"}, "sideways", 2, "a", "b", -3, INT64_MAX}));
}

TEST(JsonReader, PresetInput) {
  auto r = read_preset_input(
      nlohmann::json::parse(R"({"name":"n","overlapPx":1,"renderDelayMs":2,"rowMergeThreshold":3,)"
                            R"("confidenceThreshold":1,"scrollChunk":4,"maxEmptyFrames":5})"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The integer 1 in confidenceThreshold is accepted as the double 1.0.
  EXPECT_EQ(r->confidence_threshold, 1.0);
  EXPECT_EQ(arg_error([](const nlohmann::json& v) { return read_preset_input(v); },
                      R"({"renderDelayMs":2})"),
            "missing field `name`");
  // Seven values in declaration order form a preset input in array form.
  EXPECT_EQ(arg_error([](const nlohmann::json& v) { return read_preset_input(v); },
                      R"(["n",1,2,3,0.5,4,5])"),
            "ok");
}

TEST(JsonReader, AppSettingsFromText) {
  const std::string base = R"("defaultDirection":"down","maxFrames":5,"scrollUnits":3,)"
                           R"("captureShortcut":"Alt+S","onboardingCompleted":true)";
  // lastRegion may be left out or given as null, and both yield no region.
  for (std::string extra : {"", R"(,"lastRegion":null)"}) {
    auto r = parse_app_settings("{" + base + extra + "}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->last_region.has_value());
    EXPECT_EQ(r->default_direction, "down");
  }
  // Inside settings text, lastRegion accepts the array form as well.
  auto with = parse_app_settings("{" + base + R"(,"lastRegion":[1,2,3,4,null]})");
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(with->last_region, (Region{1, 2, 3, 4, std::nullopt}));

  // Round trip of the defaults and of a full record.
  for (const AppSettings& s : {AppSettings::defaults(), *with}) {
    // Writing with to_json and reading back must give an equal record, both for the defaults and
    // for a record with a region.
    auto back = parse_app_settings(to_json(s));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(JsonReader, TextOrderDuplicatesAndTrailingCharacters) {
  const std::string base =
      R"("maxFrames":5,"scrollUnits":3,"captureShortcut":"A","onboardingCompleted":true)";
  // The earliest problem in the text decides the error, and a repeated key is reported as a
  // duplicate before the type of its second value is looked at. The case with x twice shows that
  // keys outside AppSettings may repeat and are skipped, after which the missing field is
  // reported. Duplicates are also caught inside the nested lastRegion object, and the array form
  // needs six elements.
  std::vector<ErrorCase> cases = {
      // Keys in text order: the first problem met wins.
      {R"({"defaultDirection":"up","defaultDirection":"down"})",
       "duplicate field `defaultDirection`"},
      {R"({"defaultDirection":5,"defaultDirection":"down"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"maxFrames":1,"defaultDirection":5,"maxFrames":2})",
       "invalid type: integer `5`, expected a string"},
      {R"({"maxFrames":1,"maxFrames":"x","defaultDirection":5})", "duplicate field `maxFrames`"},
      {R"({"x":1,"x":2,"maxFrames":1})", "missing field `defaultDirection`"},
      {R"({"lastRegion":{"x":1,"x":2}})", "duplicate field `x`"},
      {"[\"up\",0,0,\"A\",false]", "invalid length 5, expected struct AppSettings with 6 elements"},
  };
  for (const auto& c : cases) {
    auto r = parse_app_settings(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // Each of these is refused: empty text, an unclosed object, text after the value, two values, a
  // cut-off literal, and a trailing comma.
  for (const char* bad : {"", "{", R"({"defaultDirection":"up"} x)", "{}{}", "nul", "[1,]"}) {
    EXPECT_FALSE(parse_app_settings(bad).ok()) << bad;
  }
  // Whitespace around the value, newlines and tabs included, is allowed.
  auto ws = parse_app_settings(" \n{\"defaultDirection\":\"up\"," + base + "}\n\t ");
  EXPECT_TRUE(ws.ok()) << ws.error();
}

TEST(JsonReader, NotANumberWrittenAsNullIsRefusedOnRead) {
  AppSettings s;
  // to_json writes NaN as null, and null is not accepted for a number on read, so such a record
  // does not survive a round trip.
  s.last_region = Region{std::nan(""), 0, 1, 1, std::nullopt};
  auto r = parse_app_settings(to_json(s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: null, expected f64");
}

TEST(JsonReader, DescribesValuesLikeTheErrorTexts) {
  struct Case {
    double v;
    const char* want;
  };
  // describe_float writes whole numbers with a trailing .0 and spells out even 1e21 in full,
  // matching the wording of the error texts.
  for (auto c : std::vector<Case>{{1.5, "1.5"},
                                  {100, "100.0"},
                                  {0.0001, "0.0001"},
                                  {-0.5, "-0.5"},
                                  {1e21, "1000000000000000000000.0"},
                                  {0, "0.0"}}) {
    EXPECT_EQ(describe_float(c.v), c.want);
  }
  // The parsed escapes become a real quote and newline, and describe escapes them again when it
  // quotes the string.
  auto node = JsonNode::parse(R"("a\"b\nc")");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(describe(*node), R"(string "a\"b\nc")");
}

TEST(JsonReader, DeepNestingIsHandledWithoutRecursion) {
  // 100000 nested arrays. The outer array is read as AppSettings in array form, and its first
  // element is itself an array where defaultDirection expects a string, so the error is about a
  // sequence.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = parse_app_settings(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: sequence, expected a string");
  // The same nesting, parsed to a value, must also be refused by read_region.
  auto v = nlohmann::json::parse(deep);
  EXPECT_FALSE(read_region(v).ok());
}

}  // namespace
}  // namespace bm
