/*
 * Pins the exact text the JSON writers produce: member order, null for absent optionals, number
 * formatting and string escaping. Each record's to_json writes its fields in declaration order
 * under camelCase keys. JsonWriter builds output call by call, so begin, key, member and end calls
 * have to be issued in matching nesting order. In pretty mode it indents two spaces per level and
 * writes an empty array as [].
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/json_writer.hpp"

namespace bm {
namespace {

TEST(JsonWriter, RegionWritesNullDisplayIdLast) {
  Region r{10, 20, 300, 400, std::nullopt};
  EXPECT_EQ(to_json(r), R"({"x":10,"y":20,"width":300,"height":400,"displayId":null})");
  r.display_id = "1";
  EXPECT_EQ(to_json(r), R"({"x":10,"y":20,"width":300,"height":400,"displayId":"1"})");
}

TEST(JsonWriter, RunningTaskWritesEveryOptionalAsNull) {
  // Only the required fields are set; every optional prints as null and the two counts as 0.
  TaskRecord t;
  t.id = 7;
  t.created_at = 1700000000000;
  t.status = "running";
  t.region_x = 1;
  t.region_y = 2;
  t.region_w = 3;
  t.region_h = 4;
  t.direction = "up";
  t.output_path = "/tmp/a.txt";
  EXPECT_EQ(to_json(t),
            R"({"id":7,"createdAt":1700000000000,"completedAt":null,"status":"running",)"
            R"("appLabel":null,"regionX":1,"regionY":2,"regionW":3,"regionH":4,"displayId":null,)"
            R"("direction":"up","frameCount":0,"lineCount":0,"elapsedMs":null,)"
            R"("outputPath":"/tmp/a.txt","presetId":null,"errorMessage":null})");
}

TEST(JsonWriter, EveryRecordInDeclarationOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  DisplayInfo d{"2", 2.0, Region{0, 0, 2880, 1800, "2"}, true};
  NativeDiagnostics diag{"macos", "/data", 2, {{"screenRecording", "ok", "已授权"}}};
  // The Chinese texts show that non-ASCII UTF-8 passes through without escaping.
  Preset p{1, "网页长文", 80, 400, 12, 0.5, 3, 3, true};
  // A scale of 2.0 prints as 2 here, unlike describe_float's 100.0 in the reader tests. The
  // defaults print maxFrames and scrollUnits as 0 and lastRegion as null.
  std::vector<Case> cases = {
      {to_json(BBox{1, 2.5, 3, 4}), R"({"x":1,"y":2.5,"w":3,"h":4})"},
      {to_json(OcrLine{"你好", BBox{1, 2, 3, 4}, 0.75}),
       R"({"text":"你好","bbox":{"x":1,"y":2,"w":3,"h":4},"confidence":0.75})"},
      {to_json(d),
       R"({"id":"2","scale":2,"bounds":{"x":0,"y":0,"width":2880,"height":1800,"displayId":"2"},"primary":true})"},
      {to_json(PermissionStatus{"granted", "denied"}),
       R"({"screenRecording":"granted","accessibility":"denied"})"},
      {to_json(diag),
       R"({"platform":"macos","appDataDir":"/data","displayCount":2,"checks":[{"name":"screenRecording","status":"ok","detail":"已授权"}]})"},
      {to_json(CaptureProgress{3, 4, 5, 6, "paused", std::nullopt}),
       R"({"taskId":3,"frameCount":4,"lineCount":5,"dedupCount":6,"status":"paused","message":null})"},
      {to_json(p),
       R"({"id":1,"name":"网页长文","overlapPx":80,"renderDelayMs":400,"rowMergeThreshold":12,"confidenceThreshold":0.5,"scrollChunk":3,"maxEmptyFrames":3,"isBuiltin":true})"},
      {to_json(AppSettings::defaults()),
       R"({"defaultDirection":"up","maxFrames":0,"scrollUnits":0,"captureShortcut":"CommandOrControl+Shift+A","onboardingCompleted":false,"lastRegion":null})"},
      {to_json(std::vector<Region>{}), "[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(JsonWriter, NumbersAndStrings) {
  struct Case {
    double v;
    const char* want;
  };
  // 1/3 prints with 16 significant digits, 1e21 uses exponent form, and NaN and infinity become
  // null because JSON has no literal for them.
  for (auto c : std::vector<Case>{{0.1, "0.1"},
                                  {1.0 / 3, "0.3333333333333333"},
                                  {-2.5, "-2.5"},
                                  {1e21, "1e+21"},
                                  {std::nan(""), "null"},
                                  {std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(format_double(c.v), c.want);
  }
  std::string s;
  append_json_string(s, std::string("a\"b\\c\n\t\x01\x7f中", 12));
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\n\\t\\u0001\x7f中\"");
  s.clear();
  // Each invalid byte, the stray 0xff and the 0xc3 lead byte with no continuation, becomes U+FFFD,
  // written as EF BF BD.
  append_json_string(s, "bad\xff\xc3");
  EXPECT_EQ(s, "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWriter, PrettyLayout) {
  std::string out;
  // true selects the pretty layout.
  JsonWriter w(out, true);
  w.begin_object();
  w.key("frames");
  w.begin_array();
  w.begin_object();
  w.member("frame_no", std::int64_t{1});
  w.key("lines");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(
      out, "{\n  \"frames\": [\n    {\n      \"frame_no\": 1,\n      \"lines\": []\n    }\n  ]\n}");
  out.clear();
  // A second writer on the cleared string checks an empty array placed directly under the object.
  JsonWriter e(out, true);
  e.begin_object();
  e.key("frames");
  e.begin_array();
  e.end_array();
  e.end_object();
  EXPECT_EQ(out, "{\n  \"frames\": []\n}");
}

TEST(JsonWriter, NonFiniteNumberIsWrittenAsNull) {
  Region r{std::nan(""), 0, 1, 1, std::nullopt};
  // NaN in a Region field becomes null, which is the text the reader test then refuses.
  EXPECT_EQ(to_json(r), R"({"x":null,"y":0,"width":1,"height":1,"displayId":null})");
}

}  // namespace
}  // namespace bm
