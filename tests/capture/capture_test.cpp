#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "capture/capture_fixture.hpp"
#include "capture/recovery.hpp"
#include "capture/visible_region.hpp"
#include "image/png.hpp"
#include "native/system/wheel_notches.hpp"
#include "storage/sqlite.hpp"

namespace bm::testing {
namespace {

namespace fs = std::filesystem;
using capture::CaptureOrchestrator;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kStarted = "采集已开始，请保持目标窗口在前台。";
constexpr const char* kAutoPaused =
    "连续多帧 OCR 置信度偏低。请确认目标窗口没有被遮挡，然后继续采集。";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

OcrLine line(const std::string& text, double confidence = 0.9, double y = 10) {
  return OcrLine{text, BBox{10, y, 80, 14}, confidence};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

ScriptedBackend::Frame frame(std::uint8_t grey, std::vector<OcrLine> lines) {
  return ScriptedBackend::Frame{solid_png(40, 30, grey), std::move(lines)};
}

// A picture that a view at rest shows after a scroll: the same two captures in a row.
void push_still(ScriptedBackend& backend, const ScriptedBackend::Frame& f) {
  backend.push_frame(f);
  backend.push_frame(f);
}

// ---------------------------------------------------------------------------------------------
// Small functions

TEST(CaptureFunctions, ExportPathsReplaceTheExtension) {
  auto p = capture::export_paths("/data", "notes.final");
  EXPECT_EQ(p.txt, fs::path("/data/exports/notes.txt"));
  EXPECT_EQ(p.markdown, fs::path("/data/exports/notes.md"));
  EXPECT_EQ(p.json, fs::path("/data/exports/notes.json"));
  EXPECT_EQ(capture::export_paths("/data", "chat").txt, fs::path("/data/exports/chat.txt"));
}

TEST(CaptureFunctions, LowConfidenceFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<OcrLine> lines;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{line("  ", 0.1), line("", 0.0)}, false},  // blank lines do not count
      {{line("a", 0.2), line("b", 0.49)}, true},
      {{line("a", 0.2), line("b", 0.5)}, false},  // equal is not below
      {{line("a", 0.2), line(" ", 0.9)}, true},
      {{line("a", nan)}, false},
      {{line("a", 0.1), line("b", nan)}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(capture::is_low_confidence_frame(cases[i].lines, 0.5), cases[i].want) << i;
}

TEST(CaptureFunctions, ScrollUnitsFromCalibration) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double height;
    std::int64_t overlap;
    double ppu;
    std::int64_t want;
  };
  // A step is at most 1000 units, however small the measured unit or large the region.
  const Case cases[] = {
      {600, 80, 13.0, 40},      {600, 80, 700.0, 1},     {100, 200, 4, 1},     {100, 0, 3, 33},
      {1e300, 0, 1e-300, 1000}, {nan, 0, 4, 1},          {100, 0, 40, 2},      {1000, 0, 1, 1000},
      {1001, 0, 1, 1000},       {100, min + 1, 4, 1000}, {4000, 0, 0.1, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture::scroll_units_for(c.height, c.overlap, c.ppu), c.want)
        << c.height << " " << c.overlap << " " << c.ppu;
}

TEST(CaptureFunctions, EmitProgressSendsTheRecordsJson) {
  auto clock = std::make_shared<FakeClock>();
  RecordingSink sink(clock);
  ASSERT_TRUE(capture::emit_progress(sink, ev(7, 1, 2, 3, "paused", "注意")).ok());
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "capture:progress");
  EXPECT_EQ(sink.events()[0].payload,
            R"({"taskId":7,"frameCount":1,"lineCount":2,"dedupCount":3,"status":"paused",)"
            R"("message":"注意"})");
  sink.refuse([](const CaptureProgress&) { return std::string("no window"); });
  auto s = capture::emit_progress(sink, ev(7, 0, 0, 0, "running"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no window");
}

TEST(CaptureFunctions, VisibleRegionIsThePartTheDisplaysShow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DisplayInfo main{"1", 1, Region{0, 0, 1920, 1080, "1"}, true};
  // 1280 × 1024 points at scale 2, to the right of the main display.
  const DisplayInfo hidpi{"2", 2, Region{3840, 0, 2560, 2048, "2"}, false};
  using Rect = std::array<double, 4>;  // x, y, width, height
  const Rect refused{};
  struct Case {
    Rect region;
    std::vector<DisplayInfo> displays;
    Rect want;
  };
  const Case cases[] = {
      {{10.5, 20, 300, 40}, {main}, {10.5, 20, 300, 40}},
      {{0, 0, 1920, 1080}, {main}, {0, 0, 1920, 1080}},
      {{1800, 1000, 400, 200}, {main}, {1800, 1000, 120, 80}},
      {{-50, -20, 100, 100}, {main}, {0, 0, 50, 80}},
      {{0, 0, 32767, 32767}, {main}, {0, 0, 1920, 1080}},
      {{1800, 0, 400, 100}, {main, hidpi}, {1800, 0, 400, 100}},
      {{3000, 1000, 500, 100}, {main, hidpi}, {3000, 1000, 200, 24}},
      {{5000, 5000, 100, 100}, {main}, refused},
      {{1920, 0, 10, 10}, {main}, refused},
      {{-10, 0, 10, 10}, {main}, refused},
      {{10, 10, 0, 10}, {main}, refused},
      {{10, 10, -5, 10}, {main}, refused},
      {{nan, 10, 5, 10}, {main}, refused},
      {{10, 10, inf, 10}, {main}, refused},
      {{-inf, 10, inf, 10}, {main}, refused},
      {{10, 10, 5, 10}, {}, refused},
  };
  for (const Case& c : cases) {
    const auto& [x, y, w, h] = c.region;
    auto r = capture::visible_region(Region{x, y, w, h, std::nullopt}, c.displays);
    std::string shown = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) +
                        "x" + std::to_string(h);
    if (c.want != refused) {
      ASSERT_TRUE(r.ok()) << shown << ": " << r.error();
      EXPECT_EQ(*r, (Region{c.want[0], c.want[1], c.want[2], c.want[3], std::nullopt})) << shown;
    } else {
      ASSERT_FALSE(r.ok()) << shown;
      EXPECT_EQ(r.error(), "采集区域不在任何显示器上，请重新选择区域。") << shown;
    }
  }
  // The display id is kept, clipped or not.
  EXPECT_EQ(capture::visible_region(Region{1900, 0, 100, 10, "7"}, {main})->display_id, "7");
}

// ---------------------------------------------------------------------------------------------
// Calibration

TEST(Calibration, MeasuresPixelsPerUnitInTheCaptureDirection) {
  struct Case {
    const char* direction;
    std::int64_t start;
    std::vector<std::int64_t> scrolls;
  };
  // Ten units in the capture direction, ten more, then twenty back to where the content was.
  const Case cases[] = {{"down", 0, {-5, -5, -5, -5, 5, 5, 5, 5}},
                        {"up", 140, {5, 5, 5, 5, -5, -5, -5, -5}},
                        {"sideways", 0, {-5, -5, -5, -5, 5, 5, 5, 5}}};
  for (const auto& c : cases) {
    ScriptedBackend backend;
    FakeClock clock;
    backend.set_long_picture(Chat::standard().picture(c.start, 4));
    Region region{10.5, -2.5, 160, 100, std::nullopt};
    auto before = backend.capture_region(region);
    auto cal = capture::calibrate_scroll_with_fallback(
        backend, region, capture::parse_direction(c.direction), clock);
    EXPECT_FALSE(cal.error) << *cal.error;
    EXPECT_EQ(cal.pixels_per_unit, 4.0) << c.direction;
    EXPECT_EQ(backend.scrolls(), c.scrolls) << c.direction;
    EXPECT_THAT(clock.sleeps(), ElementsAre(300, 20, 1300, 20, 1300, 20, 20, 20, 1300));
    // Centre rounded half away from zero: 90.5 -> 91, 47.5 -> 48.
    EXPECT_THAT(backend.moves(), ElementsAre(std::make_pair(91.0, 48.0)));
    // Three for the measure, one that sees the view back.
    EXPECT_EQ(backend.count("capture_region"), 4 + 1);
    // The first frame after the calibration sees what the user left on screen.
    EXPECT_EQ(*backend.capture_region(region), *before) << c.direction;
  }
}

TEST(Calibration, FallsBackTo40) {
  ScriptedBackend still;
  still.push_frame(frame(200, {}));
  FakeClock clock;
  Region region{0, 0, 40, 30, std::nullopt};
  auto same =
      capture::calibrate_scroll_with_fallback(still, region, capture::Direction::down, clock);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(same.pixels_per_unit, 40.0);

  ScriptedBackend broken;
  broken.on_capture(
      [](const Region&) -> Result<std::vector<std::uint8_t>> { return make_error("截屏失败"); });
  auto failed =
      capture::calibrate_scroll_with_fallback(broken, region, capture::Direction::down, clock);
  EXPECT_EQ(failed.error, "截屏失败");
  EXPECT_EQ(failed.pixels_per_unit, 40.0);

  ScriptedBackend undecodable;
  undecodable.on_capture(
      [](const Region&) -> Result<std::vector<std::uint8_t>> { return std::vector<uint8_t>{1}; });
  auto bad =
      capture::calibrate_scroll_with_fallback(undecodable, region, capture::Direction::up, clock);
  EXPECT_TRUE(bad.error);
  EXPECT_EQ(bad.pixels_per_unit, 40.0);
}

TEST(Calibration, WaitsForAViewThatComesBackLate) {
  // The view is still on its way back after the wait: two captures show it elsewhere, the third
  // shows the first picture again, and the first frame is taken after that.
  ScriptedBackend backend;
  FakeClock clock;
  for (std::uint8_t grey : {10, 20, 30, 40, 50, 10})
    backend.push_frame(frame(grey, {}));
  backend.push_frame(frame(60, {}));
  Region region{0, 0, 40, 30, std::nullopt};
  capture::calibrate_scroll_with_fallback(backend, region, capture::Direction::down, clock);
  EXPECT_EQ(backend.count("capture_region"), 6);
  EXPECT_THAT(clock.sleeps(), ElementsAre(300, 20, 1300, 20, 1300, 20, 20, 20, 1300, 125, 125));

  // One that never comes back is waited for a bounded time.
  ScriptedBackend gone;
  FakeClock later;
  for (std::uint8_t grey : {10, 20, 30, 40})
    gone.push_frame(frame(grey, {}));
  capture::calibrate_scroll_with_fallback(gone, region, capture::Direction::down, later);
  EXPECT_EQ(gone.count("capture_region"), 3 + 24);
  EXPECT_EQ(later.sleeps().size(), 9u + 23u);
}

TEST(Calibration, CapturesThatShareNoContentFallBackTo40) {
  // Ten units carry the chat by 320 pixels, past the 100-pixel region: the best shift between
  // the two captures is meaningless and must not become the step.
  ScriptedBackend backend;
  FakeClock clock;
  backend.set_long_picture(Chat::standard().picture(0, 32));
  Region region{0, 0, 160, 100, std::nullopt};
  auto cal =
      capture::calibrate_scroll_with_fallback(backend, region, capture::Direction::down, clock);
  EXPECT_FALSE(cal.error);
  EXPECT_EQ(cal.pixels_per_unit, 40.0);
  // The second scroll moved nothing: only the first is taken back, to where the view was.
  EXPECT_EQ(backend.scrolls(), (std::vector<std::int64_t>{-5, -5, -5, -5, 5, 5}));
  EXPECT_EQ(backend.picture_position(), 0);
}

TEST(Calibration, APageThatEndsWithinTheScrollFallsBackTo40) {
  // 10 units move 40 px. Where the page ends within them, the view moves only to the end and
  // the shift is not the wheel's; where it ends within the second 10, the first shift holds.
  struct Case {
    const char* direction;
    std::uint32_t rows;  // of 20 px; the region shows 5
    double pixels_per_unit;
  };
  const Case cases[] = {
      {"down", 6, 40.0},                     // 20 px to the end
      {"up", 6, 40.0},   {"down", 7, 40.0},  // 40 px: the second scroll stands still
      {"down", 8, 4.0},                      // 60 px: the second scroll moves 20 px
      {"up", 8, 4.0},    {"down", 12, 4.0},
  };
  for (const auto& c : cases) {
    Chat chat = Chat::standard();
    chat.rows.resize(c.rows);
    ScriptedBackend backend;
    FakeClock clock;
    const bool up = std::string(c.direction) == "up";
    const std::int64_t end = static_cast<std::int64_t>(chat.height()) - Chat::kView;
    backend.set_long_picture(chat.picture(up ? end : 0, 4));
    Region region{0, 0, 160, 100, std::nullopt};
    auto cal = capture::calibrate_scroll_with_fallback(
        backend, region, capture::parse_direction(c.direction), clock);
    EXPECT_FALSE(cal.error);
    EXPECT_EQ(cal.pixels_per_unit, c.pixels_per_unit) << c.direction << " " << c.rows;
  }
}

TEST(Calibration, ComesBackToWhereTheUserLeftTheViewAtAPageEnd) {
  // 240 px of chat in a 100 px view (positions 0 to 140), 4 px a unit. Where the page ends
  // within the calibration's scrolls, the view comes back to where it was: exactly when that is
  // a whole number of units away from where the way back left it, else within a unit on the
  // side that shows all the user framed (above the start going down, below it going up).
  struct Case {
    const char* direction;
    std::int64_t start;
    std::int64_t end;
  };
  const Case cases[] = {
      // No page end within the scrolls, or already at it.
      {"down", 0, 0},
      {"down", 60, 60},
      {"up", 140, 140},
      {"up", 80, 80},
      {"down", 140, 140},
      {"up", 0, 0},
      // The page ends within the first scroll.
      {"down", 112, 112},
      {"down", 110, 108},
      {"down", 130, 128},
      {"down", 138, 136},
      {"up", 28, 28},
      {"up", 30, 32},
      {"up", 2, 4},
      {"up", 10, 12},
      // Within the second.
      {"down", 80, 80},
      {"down", 90, 88},
      {"up", 50, 52},
      {"up", 44, 44},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    FakeClock clock;
    backend.set_long_picture(Chat::standard().picture(c.start, 4));
    Region region{0, 0, 160, 100, std::nullopt};
    auto cal = capture::calibrate_scroll_with_fallback(
        backend, region, capture::parse_direction(c.direction), clock);
    EXPECT_FALSE(cal.error) << *cal.error;
    EXPECT_EQ(backend.picture_position(), c.end) << c.direction << " from " << c.start;
  }
}

// The scripted picture behind a wheel of whole notches, as on X11: five units a notch, what falls
// short carried to the next scroll in the same direction.
class NotchedBackend : public ScriptedBackend {
 public:
  Result<std::vector<std::uint8_t>> capture_region(const Region& region) override {
    notches_.captured();
    return ScriptedBackend::capture_region(region);
  }
  Status scroll_mouse(std::int64_t delta) override {
    const std::int64_t n = notches_.notches_for(delta);
    return n == 0 ? Status{}
                  : ScriptedBackend::scroll_mouse(n * native::system::WheelNotches::kLinesPerNotch);
  }

 private:
  native::system::WheelNotches notches_;
};

TEST(Calibration, ComesBackToTheNotchWhereTheWheelMovesWholeNotches) {
  // 20 px a notch. From every start the view ends at it or less than a notch behind it in the
  // capture direction, and exactly at it where the page end is a whole number of notches away.
  for (const char* direction : {"down", "up"}) {
    const bool up = std::string(direction) == "up";
    for (std::int64_t start = 0; start <= 140; start += 2) {
      NotchedBackend backend;
      FakeClock clock;
      backend.set_long_picture(Chat::standard().picture(start, 4));
      Region region{0, 0, 160, 100, std::nullopt};
      auto cal = capture::calibrate_scroll_with_fallback(
          backend, region, capture::parse_direction(direction), clock);
      EXPECT_FALSE(cal.error) << *cal.error;
      const std::int64_t end = backend.picture_position();
      const std::int64_t behind = up ? end - start : start - end;
      const std::int64_t to_page_end = up ? start : 140 - start;
      EXPECT_GE(behind, 0) << direction << " from " << start;
      EXPECT_LT(behind, 20) << direction << " from " << start;
      if (to_page_end % 20 == 0) {
        EXPECT_EQ(end, start) << direction << " from " << start;
      }
    }
  }
}

// Every capture but the first shows a scroll bar at the right edge, as a view does for a while
// after it scrolled: captures that differ by it alone show a view that did not move.
class ScrollBarBackend : public ScriptedBackend {
 public:
  Result<std::vector<std::uint8_t>> capture_region(const Region& region) override {
    auto png = ScriptedBackend::capture_region(region);
    if (!png || captures_++ == 0)
      return png;
    auto rgba = image::decode_png(*png);
    if (!rgba)
      return make_error(rgba.error());
    std::vector<std::uint8_t> grey(std::size_t{rgba->width} * rgba->height);
    for (std::size_t i = 0; i < grey.size(); ++i)
      grey[i] = rgba->pixels[i * 4];
    // A thin thumb, a little darker than the page under it.
    for (std::uint32_t y = 10; y < 60; ++y)
      for (std::uint32_t x = rgba->width - 3; x < rgba->width; ++x)
        grey[std::size_t{y} * rgba->width + x] -= 60;
    return grey_png(rgba->width, rgba->height, grey);
  }

 private:
  int captures_ = 0;
};

TEST(Calibration, AScrollBarShownAfterScrollingIsNoMove) {
  struct Case {
    const char* direction;
    std::int64_t start;
    std::int64_t end;
  };
  const Case cases[] = {
      {"down", 140, 140}, {"up", 0, 0}, {"down", 90, 88}, {"up", 50, 52}, {"down", 0, 0}};
  for (const auto& c : cases) {
    ScrollBarBackend backend;
    FakeClock clock;
    backend.set_long_picture(Chat::standard().picture(c.start, 4));
    Region region{0, 0, 160, 100, std::nullopt};
    auto cal = capture::calibrate_scroll_with_fallback(
        backend, region, capture::parse_direction(c.direction), clock);
    EXPECT_FALSE(cal.error) << *cal.error;
    EXPECT_EQ(backend.picture_position(), c.end) << c.direction << " from " << c.start;
  }
}

// The scripted picture behind a view that is slow once: after the frame's scroll numbered
// `slow`, it moves at most two units a capture until it arrives; the next scroll starts from
// where it was going. Every other scroll lands at once.
class SlowOnceBackend : public ScriptedBackend {
 public:
  explicit SlowOnceBackend(int slow) : slow_(slow) {}
  Result<std::vector<std::uint8_t>> capture_region(const Region& region) override {
    if (left_ != 0) {
      const std::int64_t step = std::clamp<std::int64_t>(left_, -2, 2);
      left_ -= step;
      (void)ScriptedBackend::scroll_mouse(step);
    }
    captured_ = true;
    return ScriptedBackend::capture_region(region);
  }
  Status scroll_mouse(std::int64_t delta) override {
    if (captured_) {
      captured_ = false;
      ++frame_scrolls_;
      if (left_ != 0)
        (void)ScriptedBackend::scroll_mouse(std::exchange(left_, 0));
    }
    if (frame_scrolls_ != slow_)
      return ScriptedBackend::scroll_mouse(delta);
    left_ += delta;
    return {};
  }

 private:
  int slow_;
  int frame_scrolls_ = 0;
  bool captured_ = false;
  std::int64_t left_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Whole runs over the synthetic chat

class ChatRun : public CaptureFixture {
 protected:
  // Overlap 0, render delay 100 ms, chunks of 2, stop at the second unchanged frame.
  std::int64_t chat_preset() { return preset(0, 100, 2, 2); }
  Chat chat = Chat::standard();
};

std::vector<OcrLine> join(std::initializer_list<std::vector<OcrLine>> parts) {
  std::vector<OcrLine> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Five units carry the view by exactly its height. After the first scroll the view still moves
// for two captures: a frame read on its way, 40 px in, would leave the next one, read where the
// view went, 60 px beyond what it showed.
TEST_F(CaptureFixture, AFrameIsReadOnceTheViewIsStill) {
  Chat chat;
  std::string want;
  for (int i = 0; i < 20; ++i) {
    chat.rows.push_back({{"第 " + std::to_string(i) + " 行", 10}});
    if (i < 15)
      want += "第 " + std::to_string(i) + " 行\n";
  }
  SlowOnceBackend backend(1);
  backend.set_long_picture(chat.picture(0, 20));
  auto o = options(preset(0, 100, 5, 2), "down", 5);
  o.max_frames = 3;
  auto r = orch_.run(sink_, *storage_, backend, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(exports("chat.txt")), want);
}

TEST_F(ChatRun, DownReadsInCaptureOrder) {
  backend_.set_long_picture(chat.picture(0, 20));
  auto id = chat_preset();
  auto r = run(options(id, "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->txt_path, exports("chat.txt"));

  EXPECT_EQ(read_file(exports("chat.txt")),
            "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n10:05\n有空\n下午 3:00 "
            "见\nBob\n好\n再见\n");
  EXPECT_EQ(read_file(exports("chat.md")),
            "## 昨天 18:42\n\nAlice\n\n早上好\n\nBob 10:01\n\n今天有空吗\n\n10:05\n\n有空\n\n"
            "## 下午 3:00 见\n\nBob\n\n好\n\n再见\n");
  const std::int64_t t0 = FakeClock::kWallStart;
  std::vector<export_::ExportFrame> want{
      {1, t0,
       join({chat.lines_of(0, 0), chat.lines_of(1, 0), chat.lines_of(2, 0), chat.lines_of(4, 0)})},
      {2, t0 + 245, join({chat.lines_of(5, 60), chat.lines_of(7, 60)})},
      {3, t0 + 490, join({chat.lines_of(8, 120), chat.lines_of(9, 120), chat.lines_of(10, 120)})},
      {4, t0 + 735, chat.lines_of(11, 140)},
      {5, t0 + 980, {}},
  };
  EXPECT_EQ(read_file(exports("chat.json")), export_::json_document(want));

  EXPECT_EQ(sink_.progress(),
            (std::vector<CaptureProgress>{
                ev(r->task_id, 0, 0, 0, "running", kStarted), ev(r->task_id, 1, 5, 0, "running"),
                ev(r->task_id, 2, 7, 3, "running"), ev(r->task_id, 3, 10, 5, "running"),
                ev(r->task_id, 4, 11, 9, "running"), ev(r->task_id, 5, 11, 14, "running"),
                ev(r->task_id, 6, 11, 14, "completed")}));
  EXPECT_EQ(sink_.events()[0].payload,
            R"({"taskId":1,"frameCount":0,"lineCount":0,"dedupCount":0,"status":"running",)"
            R"("message":"采集已开始，请保持目标窗口在前台。"})");

  TaskRecord t = task(r->task_id);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.frame_count, 5);
  EXPECT_EQ(t.line_count, 11);
  EXPECT_EQ(t.elapsed_ms, 600 + 5 * 125);
  EXPECT_EQ(t.preset_id, id);
  EXPECT_EQ(t.output_path, exports("chat.txt").string());
  EXPECT_EQ(t.error_message, std::nullopt);

  std::vector<std::int64_t> scrolls;
  for (int i = 0; i < 5; ++i)
    scrolls.insert(scrolls.end(), {-2, -1});
  EXPECT_EQ(backend_.scrolls(), scrolls);
  EXPECT_THAT(backend_.moves(), ElementsAre(std::make_pair(180.0, 250.0)));
  // One more for each frame after a scroll: the one that sees the view still.
  EXPECT_EQ(backend_.count("capture_region"), 6 + 5);

  auto state = orch_.state();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->running);
  EXPECT_EQ(state->task_id, std::nullopt);
  EXPECT_EQ(state->frame_count, 5);
  EXPECT_EQ(state->line_count, 11);
  EXPECT_EQ(state->dedup_count, 14);
}

// An "up" run starts at the bottom; the finished files still read top to bottom, rows within
// each frame included.
TEST_F(ChatRun, UpReadsTopToBottom) {
  backend_.set_long_picture(chat.picture(140, 20));
  auto r = run(options(chat_preset(), "up"));
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(read_file(exports("chat.txt")),
            "昨天 18:42\n早上好\nBob 10:01\n今天有空吗\n10:05\nAlice\n有空\n下午 3:00 "
            "见\nBob\n好\n再见\n");
  EXPECT_EQ(read_file(exports("chat.md")),
            "## 昨天 18:42\n\n早上好\n\nBob 10:01\n\n今天有空吗\n\n10:05\n\nAlice\n\n有空\n\n"
            "## 下午 3:00 见\n\nBob\n\n好\n\n再见\n");
  const std::int64_t t0 = FakeClock::kWallStart;
  std::vector<export_::ExportFrame> want{
      {5, t0 + 980, {}},
      {4, t0 + 735, chat.lines_of(0, 0)},
      {3, t0 + 490, chat.lines_of(2, 20)},
      {2, t0 + 245, join({chat.lines_of(4, 80), chat.lines_of(5, 80), chat.lines_of(6, 80)})},
      {1, t0,
       join({chat.lines_of(7, 140), chat.lines_of(8, 140), chat.lines_of(9, 140),
             chat.lines_of(10, 140), chat.lines_of(11, 140)})},
  };
  EXPECT_EQ(read_file(exports("chat.json")), export_::json_document(want));

  EXPECT_EQ(sink_.progress(),
            (std::vector<CaptureProgress>{
                ev(r->task_id, 0, 0, 0, "running", kStarted), ev(r->task_id, 1, 5, 0, "running"),
                ev(r->task_id, 2, 8, 2, "running"), ev(r->task_id, 3, 10, 5, "running"),
                ev(r->task_id, 4, 11, 9, "running"), ev(r->task_id, 5, 11, 14, "running"),
                ev(r->task_id, 6, 11, 14, "completed")}));
  std::vector<std::int64_t> scrolls;
  for (int i = 0; i < 5; ++i)
    scrolls.insert(scrolls.end(), {2, 1});
  EXPECT_EQ(backend_.scrolls(), scrolls);
  EXPECT_EQ(task(r->task_id).status, "completed");
}

// Any other direction scrolls down, keeps the TXT in capture order and reverses the JSON.
TEST_F(ChatRun, OtherDirectionReversesOnlyTheJson) {
  backend_.set_long_picture(chat.picture(0, 20));
  auto r = run(options(chat_preset(), "Down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(exports("chat.txt")),
            "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n10:05\n有空\n下午 3:00 "
            "见\nBob\n好\n再见\n");
  const std::int64_t t0 = FakeClock::kWallStart;
  std::vector<export_::ExportFrame> want{
      {5, t0 + 980, {}},
      {4, t0 + 735, chat.lines_of(11, 140)},
      {3, t0 + 490, join({chat.lines_of(10, 120), chat.lines_of(9, 120), chat.lines_of(8, 120)})},
      {2, t0 + 245, join({chat.lines_of(7, 60), chat.lines_of(5, 60)})},
      {1, t0,
       join({chat.lines_of(4, 0), chat.lines_of(2, 0), chat.lines_of(1, 0), chat.lines_of(0, 0)})},
  };
  EXPECT_EQ(read_file(exports("chat.json")), export_::json_document(want));
  EXPECT_EQ(backend_.scrolls().front(), -2);
}

TEST_F(ChatRun, ReExportMatchesTheRunsMarkdown) {
  backend_.set_long_picture(chat.picture(140, 20));
  auto r = run(options(chat_preset(), "up"));
  ASSERT_TRUE(r.ok()) << r.error();
  std::string md = read_file(exports("chat.md"));
  auto re = export_::re_export_from_txt(r->txt_path, "markdown");
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re->path, exports("chat.md"));
  EXPECT_EQ(re->line_count, 11u);
  EXPECT_EQ(read_file(exports("chat.md")), md);
}

TEST_F(ChatRun, FrameLimit) {
  struct Case {
    std::optional<std::int64_t> max_frames;
    std::int64_t final_count;
    std::int64_t row_count;
    int captures;
  };
  const Case cases[] = {{2, 3, 2, 3}, {0, 6, 5, 11}, {-1, 6, 5, 11}, {std::nullopt, 6, 5, 11}};
  auto id = chat_preset();
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.set_long_picture(chat.picture(0, 20));
    auto o = options(id, "down");
    o.max_frames = c.max_frames;
    auto r = orch_.run(sink_, *storage_, backend, o);
    ASSERT_TRUE(r.ok()) << r.error();
    auto last = sink_.progress().back();
    EXPECT_EQ(last.status, "completed");
    EXPECT_EQ(last.frame_count, c.final_count);
    EXPECT_EQ(task(r->task_id).frame_count, c.row_count);
    EXPECT_EQ(backend.count("capture_region"), c.captures);
  }
}

// A target that no longer moves: the third frame equal to its predecessor ends the run
// unprocessed, and the final event counts it.
TEST_F(CaptureFixture, UnchangedFramesEndTheRun) {
  backend_.push_frame(frame(200, {line("静止")}));
  auto r = run(options(preset(0, 100, 5, 3), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto id = r->task_id;
  EXPECT_EQ(sink_.progress(), (std::vector<CaptureProgress>{
                                  ev(id, 0, 0, 0, "running", kStarted), ev(id, 1, 1, 0, "running"),
                                  ev(id, 2, 1, 1, "running"), ev(id, 3, 1, 2, "running"),
                                  ev(id, 4, 1, 2, "completed")}));
  EXPECT_EQ(task(id).frame_count, 3);
  EXPECT_EQ(read_file(exports("chat.txt")), "静止\n");
  EXPECT_EQ(backend_.count("scroll_mouse"), 3);  // one per processed frame
  // The same image reads the same: it is recognised once, not once a frame.
  EXPECT_EQ(backend_.count("recognize_text"), 1);
  std::string json = read_file(exports("chat.json"));
  EXPECT_NE(json.find("\"frame_no\": 3"), std::string::npos);
  EXPECT_EQ(json.find("\"frame_no\": 4"), std::string::npos);
}

TEST_F(CaptureFixture, FrameWithoutLines) {
  backend_.push_frame(frame(10, {}));
  auto o = options(preset(0, 100, 5, 5), "down");
  o.max_frames = 1;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(exports("chat.txt")), "");
  EXPECT_EQ(read_file(exports("chat.md")), "\n");
  EXPECT_EQ(read_file(exports("chat.json")),
            export_::json_document({{1, FakeClock::kWallStart, {}}}));
  EXPECT_EQ(sink_.progress().back(), ev(r->task_id, 2, 0, 0, "completed"));
}

// ---------------------------------------------------------------------------------------------
// Auto-pause, loading retry, pause and cancel

TEST_F(CaptureFixture, ThreeLowConfidenceFramesPauseAndTheNextOnePausesAgain) {
  backend_.push_frame(frame(10, {line("模糊", 0.2)}));
  for (std::uint8_t g = 20; g < 100; g += 10)
    push_still(backend_, frame(g, {line("模糊", 0.2)}));
  int polls = 0;
  std::vector<std::string> row_status;
  clock_->on_sleep([&](milliseconds d) {
    if (d != milliseconds(150))
      return;
    auto t = tasks().at(0);
    row_status.push_back(t.status + "/" + std::to_string(t.frame_count));
    if (++polls == 1) {
      EXPECT_TRUE(orch_.resume(*storage_, sink_).ok());
    } else {
      orch_.request_cancel();
    }
  });
  auto r = run(options(preset(0, 100, 5, 5), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto id = r->task_id;
  EXPECT_EQ(sink_.progress(),
            (std::vector<CaptureProgress>{
                ev(id, 0, 0, 0, "running", kStarted), ev(id, 1, 0, 0, "running"),
                ev(id, 2, 0, 0, "running"), ev(id, 3, 0, 0, "paused", kAutoPaused),
                ev(id, 2, 0, 0, "running"),  // the resume: last processed frame
                ev(id, 4, 0, 0, "paused", kAutoPaused), ev(id, 4, 0, 0, "cancelled")}));
  EXPECT_THAT(row_status, ElementsAre("paused/3", "paused/4"));
  EXPECT_EQ(task(id).status, "cancelled");
  EXPECT_EQ(task(id).frame_count, 4);
  // Dropped frames leave no record and no scroll.
  EXPECT_EQ(read_file(exports("chat.json")),
            export_::json_document(
                {{1, FakeClock::kWallStart, {}}, {2, FakeClock::kWallStart + 100 + 125, {}}}));
  EXPECT_EQ(backend_.count("scroll_mouse"), 2);
}

TEST_F(CaptureFixture, AFrameThatIsNotLowResetsTheStreak) {
  backend_.push_frame(frame(10, {line("a", 0.2)}));
  push_still(backend_, frame(20, {line("b", 0.2)}));
  push_still(backend_, frame(30, {line("c", 0.9)}));
  push_still(backend_, frame(40, {line("d", 0.2)}));
  push_still(backend_, frame(50, {line("e", 0.2)}));
  auto o = options(preset(0, 100, 5, 5), "down");
  o.max_frames = 5;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& p : sink_.progress())
    EXPECT_NE(p.status, "paused");
  EXPECT_EQ(read_file(exports("chat.txt")), "c\n");
}

TEST_F(CaptureFixture, LoadingFrameIsCapturedOnceMore) {
  backend_.push_frame(frame(10, {line("正在加载…")}));
  backend_.push_frame(frame(20, {line("hello")}));
  auto r = run(options(preset(0, 100, 5, 1), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The fingerprint is the first capture's: frame 2 (the retry's picture again) is new, frame 3
  // is unchanged and ends the run.
  EXPECT_EQ(sink_.progress().back(), ev(r->task_id, 3, 1, 1, "completed"));
  EXPECT_EQ(read_file(exports("chat.txt")), "hello\n");
  // The retry's one, then two for each frame after a scroll.
  EXPECT_EQ(backend_.count("capture_region"), 2 + 2 + 2);
  EXPECT_EQ(clock_->count_sleeps(2000), 1);
  EXPECT_EQ(clock_->sleeps().front(), 2000);
}

TEST_F(CaptureFixture, ARetryThatStillLoadsIsUsedAsItCame) {
  backend_.push_frame(frame(10, {line("正在加载")}));
  backend_.push_frame(frame(20, {line("加载中 请稍候")}));
  auto o = options(preset(0, 100, 5, 5), "down");
  o.max_frames = 1;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(exports("chat.txt")), "加载中 请稍候\n");
  EXPECT_EQ(backend_.count("capture_region"), 2);
  EXPECT_EQ(clock_->count_sleeps(2000), 1);
}

TEST_F(CaptureFixture, TheRetryResetsTheLowConfidenceStreak) {
  backend_.push_frame(frame(10, {line("x", 0.2)}));
  push_still(backend_, frame(20, {line("y", 0.2)}));
  push_still(backend_, frame(30, {line("loading", 0.9)}));
  backend_.push_frame(frame(40, {line("z", 0.2)}));  // the retry: low, streak 1 after the reset
  push_still(backend_, frame(50, {line("w", 0.2)}));
  auto o = options(preset(0, 100, 5, 5), "down");
  o.max_frames = 4;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  for (const auto& p : sink_.progress())
    EXPECT_NE(p.status, "paused");
}

// A pause during a frame lets it finish; the loop then holds; a cancel ends the pause at the next
// poll.
TEST_F(ChatRun, PauseDuringAFrameThenCancelWhilePaused) {
  backend_.set_long_picture(chat.picture(0, 20));
  backend_.before_capture([&](int call) {
    if (call == 2) {
      EXPECT_TRUE(orch_.pause(*storage_, sink_).ok());
    }
  });
  int polls = 0;
  std::int64_t cancelled_at = -1;
  std::string row_while_paused;
  clock_->on_sleep([&](milliseconds d) {
    if (d != milliseconds(150) || ++polls != 3)
      return;
    auto t = tasks().at(0);
    row_while_paused = t.status + "/" + std::to_string(t.frame_count);
    orch_.request_cancel();
    cancelled_at = clock_->elapsed().count();
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto id = r->task_id;
  EXPECT_EQ(sink_.progress(),
            (std::vector<CaptureProgress>{
                ev(id, 0, 0, 0, "running", kStarted), ev(id, 1, 5, 0, "running"),
                ev(id, 1, 5, 0, "paused"),  // counters of the last processed frame
                ev(id, 2, 7, 3, "running"), ev(id, 2, 7, 3, "cancelled")}));
  EXPECT_EQ(row_while_paused, "paused/2");
  EXPECT_EQ(backend_.scrolls().size(), 4u) << "the paused frame still scrolls";
  ASSERT_GE(cancelled_at, 0);
  EXPECT_LE(sink_.events().back().at_ms - cancelled_at, 150);
  EXPECT_EQ(task(id).status, "cancelled");
  EXPECT_EQ(read_file(exports("chat.txt")),
            "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n10:05\n有空\n");
  EXPECT_TRUE(fs::exists(exports("chat.md")));
  EXPECT_TRUE(fs::exists(exports("chat.json")));
}

// The frame in progress keeps its rows; its scroll stops after the chunk under way and its render
// delay is left out.
TEST_F(ChatRun, CancelDuringAFrameKeepsItsRows) {
  backend_.set_long_picture(chat.picture(0, 20));
  backend_.before_capture([&](int call) {
    if (call == 2)
      orch_.request_cancel();
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink_.progress().back(), ev(r->task_id, 2, 7, 3, "cancelled"));
  EXPECT_THAT(backend_.scrolls(), ElementsAre(-2, -1, -2));
  EXPECT_EQ(clock_->count_sleeps(100), 1);
}

// A cancel does not wait for a long scroll or render delay to run out: the scroll stops between
// two chunks, the delay within a poll, and the run ends "cancelled".
TEST_F(CaptureFixture, ACancelEndsALongScrollOrRenderDelay) {
  struct Case {
    std::int64_t render_delay;
    std::int64_t chunk;
    std::int64_t units;
    int cancel_at_scroll;  // 0: at the render delay's first poll
    std::size_t scrolls;
    std::vector<std::int64_t> sleeps;
  };
  const Case cases[] = {
      {100, 1, 1000, 5, 5, {20, 20, 20, 20, 20}},
      {10000, 5, 3, 0, 1, {150}},
      // At the last chunk: the scroll is whole, the delay is left out.
      {10000, 1, 1000, 1000, 1000, std::vector<std::int64_t>(999, 20)},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.push_frame(frame(1, {line("x")}));
    auto clock = std::make_shared<FakeClock>();
    CaptureOrchestrator orch(clock);
    int scrolls = 0;
    backend.on_scroll([&](std::int64_t) -> Status {
      if (++scrolls == c.cancel_at_scroll)
        orch.request_cancel();
      return {};
    });
    if (c.cancel_at_scroll == 0)
      clock->on_sleep([&](milliseconds d) {
        if (d == milliseconds(150))
          orch.request_cancel();
      });
    auto r = orch.run(sink_, *storage_, backend,
                      options(preset(0, c.render_delay, c.chunk, 5), "down", c.units));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(task(r->task_id).status, "cancelled");
    EXPECT_EQ(backend.scrolls().size(), c.scrolls) << c.render_delay << " " << c.units;
    EXPECT_EQ(clock->sleeps(), c.sleeps) << c.render_delay << " " << c.units;
    EXPECT_FALSE(orch.is_running());
  }
}

TEST_F(CaptureFixture, PauseAndResumeWhileIdleDoNothing) {
  EXPECT_TRUE(orch_.pause(*storage_, sink_).ok());
  EXPECT_TRUE(orch_.resume(*storage_, sink_).ok());
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_THAT(tasks(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Scroll steps

TEST_F(CaptureFixture, ScrollChunks) {
  struct Case {
    std::int64_t chunk;
    std::int64_t units;
    const char* direction;
    std::vector<std::int64_t> scrolls;
    std::vector<std::int64_t> sleeps;
  };
  const Case cases[] = {
      {3, 8, "down", {-3, -3, -2}, {20, 20, 100}},
      {3, 8, "up", {3, 3, 2}, {20, 20, 100}},
      {0, 3, "down", {-1, -1, -1}, {20, 20, 100}},
      {-3, 2, "up", {1, 1}, {20, 100}},
      {5, 5, "down", {-5}, {100}},
  };
  auto db = storage::sqlite::Connection::open((dir_.path() / "brindlemoss.db").string(),
                                              SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db.ok()) << db.error();
  for (const auto& c : cases) {
    // The store keeps chunks within 1..100; an edited database need not.
    auto id = preset(0, 100, 5, 5);
    auto st = db->prepare("UPDATE presets SET scroll_chunk = ?1 WHERE id = ?2");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, c.chunk).ok());
    ASSERT_TRUE(st->bind(2, id).ok());
    ASSERT_TRUE(st->execute().ok());

    ScriptedBackend backend;
    backend.push_frame(frame(1, {}));
    auto clock = std::make_shared<FakeClock>();
    CaptureOrchestrator orch(clock);
    auto o = options(id, c.direction, c.units);
    o.max_frames = 1;
    auto r = orch.run(sink_, *storage_, backend, o);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(backend.scrolls(), c.scrolls) << c.chunk << " " << c.units;
    EXPECT_EQ(clock->sleeps(), c.sleeps) << c.chunk << " " << c.units;
  }
}

TEST_F(ChatRun, CalibratedStep) {
  backend_.set_long_picture(chat.picture(0, 4));
  auto o = options(preset(40, 100, 5, 5), "down", std::nullopt);
  o.max_frames = 1;
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  // 10 units moved 40 px: 4 px per unit; (100 - 40) / 4 = 15 units per frame.
  EXPECT_THAT(backend_.scrolls(), ElementsAre(-5, -5, -5, -5, 5, 5, 5, 5, -5, -5, -5));
  for (const auto& p : sink_.progress())
    EXPECT_FALSE(p.message && p.message->find("滚动校准失败") != std::string::npos);
  EXPECT_THAT(clock_->sleeps(),
              ElementsAre(300, 20, 1300, 20, 1300, 20, 20, 20, 1300, 20, 20, 100));
}

TEST_F(CaptureFixture, CalibrationFallbacks) {
  struct Case {
    bool fail_move;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {false, std::nullopt},
      {true, "滚动校准失败，已使用默认值 40 像素/单位。无法移动鼠标"},
  };
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.push_frame(frame(1, {}));  // the two calibration captures do not differ
    int moves = 0;
    backend.on_move([&](double, double) -> Status {
      if (c.fail_move && ++moves == 1)
        return make_error("无法移动鼠标");
      return {};
    });
    RecordingSink sink(clock_);
    auto o = options(preset(20, 100, 5, 5), "down", 0);
    o.max_frames = 1;
    auto r = orch_.run(sink, *storage_, backend, o);
    ASSERT_TRUE(r.ok()) << r.error();
    auto events = sink.progress();
    if (c.notice) {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[1], ev(r->task_id, 0, 0, 0, "running", c.notice));
    } else {
      EXPECT_EQ(events[1], ev(r->task_id, 1, 0, 0, "running"));
    }
    // (100 - 20) / 40 = 2 units per frame.
    auto scrolls = backend.scrolls();
    ASSERT_FALSE(scrolls.empty());
    EXPECT_THAT(std::vector<std::int64_t>(scrolls.end() - 1, scrolls.end()), ElementsAre(-2));
  }
}

// ---------------------------------------------------------------------------------------------
// Start checks

TEST_F(CaptureFixture, PermissionsDenied) {
  const char* screen =
      "开始采集前需要屏幕录制权限。请在系统设置中授权 BrindleMoss，然后回到应用重新检查。";
  const char* access =
      "自动滚动需要辅助功能权限。请在系统设置中授权 BrindleMoss，然后回到应用重新检查。";
  struct Case {
    PermissionStatus perms;
    const char* want;
  };
  const Case cases[] = {
      {{"denied", "granted"}, screen},
      {{"granted", "denied"}, access},
      {{"denied", "denied"}, screen},
      {{"Granted", "granted"}, screen},
  };
  auto id = preset(0, 100, 5, 5);
  for (const auto& c : cases) {
    backend_.set_permissions(c.perms);
    auto r = run(options(id, "down"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(orch_.is_running());
  }
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_FALSE(fs::exists(exports("chat.txt")));
}

TEST_F(CaptureFixture, RefusedBeforeTheTaskRowExists) {
  struct Case {
    std::function<void(CaptureOptions&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](CaptureOptions& o) { o.preset_id = 999; }, "未找到采集模板"},
      // A frame's scroll goes at most as far as the settings' field allows.
      {[](CaptureOptions& o) { o.scroll_units = 1001; }, "滚动单位超出范围（最多 1000）：1001"},
      {[](CaptureOptions& o) { o.scroll_units = 1000000000000000; },
       "滚动单位超出范围（最多 1000）：1000000000000000"},
      {[](CaptureOptions& o) {
         o.region = Region{5000, 5000, 100, 100, std::nullopt};
       },
       "采集区域不在任何显示器上，请重新选择区域。"},
      {[](CaptureOptions& o) {
         o.region = Region{100, 200, 0, 100, std::nullopt};
       },
       "采集区域不在任何显示器上，请重新选择区域。"},
      {[](CaptureOptions& o) { o.output_basename = ""; }, "输出文件名无效："},
      {[](CaptureOptions& o) { o.output_basename = "."; }, "输出文件名无效：."},
      {[](CaptureOptions& o) { o.output_basename = ".."; }, "输出文件名无效：.."},
      {[](CaptureOptions& o) { o.output_basename = "../escape"; }, "输出文件名无效：../escape"},
      {[](CaptureOptions& o) { o.output_basename = "/tmp/abs"; }, "输出文件名无效：/tmp/abs"},
      {[](CaptureOptions& o) { o.output_basename = "a/b"; }, "输出文件名无效：a/b"},
      // Control characters, shown as U+FFFD; a NUL would cut the three names to one.
      {[](CaptureOptions& o) { o.output_basename = std::string("r\0t", 3); },
       "输出文件名无效：r\uFFFDt"},
      {[](CaptureOptions& o) { o.output_basename = "a\tb"; }, "输出文件名无效：a\uFFFDb"},
      {[](CaptureOptions& o) { o.output_basename = "\n"; }, "输出文件名无效：\uFFFD"},
      {[](CaptureOptions& o) { o.output_basename = "del\x7f"; }, "输出文件名无效：del\uFFFD"},
      {[](CaptureOptions& o) { o.output_basename = "nel\xc2\x85"; }, "输出文件名无效：nel\uFFFD"},
      {[](CaptureOptions& o) { o.output_basename = "\x1b[31m"; }, "输出文件名无效：\uFFFD[31m"},
      // "….txt" fits in 255 bytes but "….json" does not.
      {[](CaptureOptions& o) { o.output_basename = std::string(251, 'a'); },
       "输出文件名无效：" + std::string(251, 'a')},
      // The limit counts bytes: 84 characters of three bytes each.
      {[](CaptureOptions& o) { o.output_basename = repeat("名", 84); },
       "输出文件名无效：" + repeat("名", 84)},
  };
  auto id = preset(0, 100, 5, 5);
  backend_.push_frame(frame(1, {}));
  for (const auto& c : cases) {
    auto o = options(id, "down");
    c.change(o);
    auto r = run(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(orch_.is_running());
  }
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(dir_.path() / "exports"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "exports" / "a"));
  EXPECT_EQ(backend_.count("capture_region"), 0);
  EXPECT_THAT(backend_.moves(), IsEmpty());
  EXPECT_THAT(backend_.scrolls(), IsEmpty());
}

TEST_F(CaptureFixture, ARegionPartlyOffTheDisplaysIsCapturedWhereTheyShowIt) {
  backend_.push_frame(frame(1, {line("x")}));
  std::vector<Region> asked;
  backend_.on_capture([&](const Region& r) -> Result<std::vector<std::uint8_t>> {
    asked.push_back(r);
    return solid_png(40, 30, 1);
  });
  auto o = options(preset(0, 100, 5, 1), "down");
  o.region = Region{1800, 1000, 400, 200, std::nullopt};
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(asked.empty());
  for (const Region& a : asked)
    EXPECT_EQ(a, (Region{1800, 1000, 120, 80, std::nullopt}));
  // The pointer goes to the centre of the visible part, on the display.
  ASSERT_FALSE(backend_.moves().empty());
  EXPECT_EQ(backend_.moves().front(), std::make_pair(1860.0, 1040.0));
  TaskRecord t = task(r->task_id);
  EXPECT_EQ(t.region_w, 120);
  EXPECT_EQ(t.region_h, 80);
}

TEST_F(CaptureFixture, ALinkAtTheTxtNameIsNotFollowed) {
  fs::path victim = dir_.path() / "victim.txt";
  write_file(victim, "not the run's\n");
  fs::create_symlink(victim, exports("chat.txt"));
  auto r = run(options(preset(0, 100, 5, 5), "down"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "输出文件是符号链接，不会写入：" + exports("chat.txt").string());
  EXPECT_EQ(read_file(victim), "not the run's\n");
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_THAT(backend_.scrolls(), IsEmpty());
}

// A FIFO or a directory at the TXT name is refused without waiting for a reader; the next start
// is not held off by a run that never ends.
TEST_F(CaptureFixture, ATxtNameThatIsNotARegularFileIsRefused) {
  auto id = preset(0, 100, 5, 1);
  for (bool fifo : {true, false}) {
    fs::path txt = exports("chat.txt");
    fs::remove_all(txt);
    if (fifo)
      ASSERT_EQ(::mkfifo(txt.c_str(), 0600), 0);
    else
      fs::create_directory(txt);
    auto r = run(options(id, "down"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "输出文件不是普通文件，不会写入：" + txt.string());
    EXPECT_FALSE(orch_.is_running());
  }
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_THAT(backend_.scrolls(), IsEmpty());
  fs::remove_all(exports("chat.txt"));
  backend_.push_frame(frame(1, {line("x")}));
  auto r = run(options(id, "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(task(r->task_id).status, "completed");
}

TEST_F(CaptureFixture, UnwritableExportsPath) {
  fs::remove_all(dir_.path() / "exports");
  write_file(dir_.path() / "exports", "a file in the way");
  auto r = run(options(preset(0, 100, 5, 5), "down"));
  ASSERT_FALSE(r.ok());
  // the file and what to do come with the system's text
  const fs::path folder = dir_.path() / "exports";
  EXPECT_EQ(r.error(), "无法创建输出文件 " + (folder / "chat.txt").string() + "：" +
                           std::generic_category().message(ENOTDIR) + "。请确认文件夹 " +
                           folder.string() + " 存在且可以写入，然后重新开始采集。");
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_THAT(sink_.events(), IsEmpty());
  EXPECT_FALSE(orch_.is_running());
}

TEST_F(CaptureFixture, Basenames) {
  backend_.push_frame(frame(1, {line("x")}));
  auto id = preset(0, 100, 5, 1);
  write_file(exports("notes.txt"), "an earlier run\n");
  auto o = options(id, "down");
  o.output_basename = "notes.final";
  auto r = run(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->txt_path, exports("notes.txt"));
  EXPECT_EQ(read_file(exports("notes.txt")), "x\n") << "emptied at the start";
  EXPECT_TRUE(fs::exists(exports("notes.md")));
  EXPECT_TRUE(fs::exists(exports("notes.json")));

  o.output_basename.reset();
  auto d = run(o);
  ASSERT_TRUE(d.ok()) << d.error();
  // The fake wall clock starts at 1700000000123 ms; the first run took 225 ms.
  EXPECT_EQ(d->txt_path, exports("export_2023-11-14T22-13-20-348Z.txt"));
  EXPECT_TRUE(fs::exists(exports("export_2023-11-14T22-13-20-348Z.md")));
  EXPECT_TRUE(fs::exists(exports("export_2023-11-14T22-13-20-348Z.json")));

  // The longest basename whose three names fit runs to its end.
  backend_.push_frame(frame(1, {line("y")}));
  o.output_basename = std::string(250, 'b');
  auto longest = run(o);
  ASSERT_TRUE(longest.ok()) << longest.error();
  EXPECT_TRUE(fs::exists(exports(std::string(250, 'b') + ".json")));
  EXPECT_EQ(task(longest->task_id).status, "completed");
}

TEST_F(ChatRun, StartWhileRunning) {
  backend_.set_long_picture(chat.picture(0, 20));
  std::optional<std::string> second;
  std::optional<capture::CaptureState> during;
  backend_.before_capture([&](int call) {
    if (call != 2)
      return;
    auto o = options(1, "up");
    auto r = run(o);
    second = r.ok() ? "ok" : r.error();
    during = *orch_.state();
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(second, "已有采集任务正在进行");
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->running);
  EXPECT_EQ(during->task_id, r->task_id);
  EXPECT_EQ(during->frame_count, 1);
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_EQ(sink_.progress().back(), ev(r->task_id, 6, 11, 14, "completed"));
}

// ---------------------------------------------------------------------------------------------
// Failures during a run

TEST_F(ChatRun, TxtAppendFailureKeepsTheRowsSoFar) {
  backend_.set_long_picture(chat.picture(0, 20));
  backend_.before_capture([&](int call) {
    if (call != 4)  // the third frame's first
      return;
    // Keep the TXT file's inode under another name, then put a directory in its place.
    fs::create_hard_link(exports("chat.txt"), exports("kept.txt"));
    fs::remove(exports("chat.txt"));
    fs::create_directory(exports("chat.txt"));
  });
  auto r = run(options(chat_preset(), "down"));
  const std::string err = "输出文件不是普通文件，不会写入：" + exports("chat.txt").string();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), err);
  auto t = tasks().at(0);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error_message, err);
  EXPECT_EQ(t.frame_count, 2);
  EXPECT_EQ(t.elapsed_ms, 240 + 2 * 125);
  EXPECT_EQ(sink_.progress().back(), ev(t.id, 0, 0, 0, "failed", err));
  EXPECT_EQ(read_file(exports("kept.txt")),
            "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n10:05\n有空\n");
  EXPECT_FALSE(fs::exists(exports("chat.md")));
  EXPECT_FALSE(fs::exists(exports("chat.json")));

  auto state = orch_.state();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->running);
  EXPECT_EQ(state->frame_count, 2) << "counters keep the failed run's values";
  EXPECT_EQ(state->line_count, 7);

  // A new run can start at once.
  ScriptedBackend backend;
  backend.push_frame(frame(1, {line("again")}));
  auto o = options(preset(0, 100, 5, 1), "down");
  o.output_basename = "next";
  auto again = orch_.run(sink_, *storage_, backend, o);
  ASSERT_TRUE(again.ok()) << again.error();
}

TEST_F(ChatRun, BackendErrorsFailTheRun) {
  struct Case {
    std::function<void(ScriptedBackend&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {[](ScriptedBackend& b) {
         b.on_recognize([](const std::vector<std::uint8_t>&) -> Result<std::vector<OcrLine>> {
           return make_error("识别失败");
         });
       },
       "识别失败"},
      {[](ScriptedBackend& b) {
         b.on_scroll([](std::int64_t) -> Status { return make_error("滚动失败"); });
       },
       "滚动失败"},
      {[](ScriptedBackend& b) {
         b.on_move([](double, double) -> Status { return make_error("移动失败"); });
       },
       "移动失败"},
  };
  auto id = chat_preset();
  for (const auto& c : cases) {
    ScriptedBackend backend;
    backend.set_long_picture(chat.picture(0, 20));
    c.setup(backend);
    RecordingSink sink(clock_);
    auto r = orch_.run(sink, *storage_, backend, options(id, "down"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    auto last = sink.progress().back();
    EXPECT_EQ(last, ev(last.task_id, 0, 0, 0, "failed", c.want));
    EXPECT_EQ(task(last.task_id).status, "failed");
    EXPECT_EQ(task(last.task_id).error_message, c.want);
  }
}

TEST_F(ChatRun, FailingFinalEventFinishesTheRowAgainAsFailed) {
  backend_.set_long_picture(chat.picture(0, 20));
  sink_.refuse([](const CaptureProgress& p) -> std::optional<std::string> {
    if (p.status == "completed")
      return "窗口已关闭";
    return std::nullopt;
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "窗口已关闭");
  auto events = sink_.progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].status, "completed");
  EXPECT_EQ(events.back(), ev(events.back().task_id, 0, 0, 0, "failed", "窗口已关闭"));
  auto t = tasks().at(0);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error_message, "窗口已关闭");
  EXPECT_TRUE(t.completed_at);
  EXPECT_TRUE(fs::exists(exports("chat.json")));
}

// The whole TXT of an "up" run that saw every row, top to bottom.
constexpr const char* kUpText =
    "昨天 18:42\n早上好\nBob 10:01\n今天有空吗\n10:05\nAlice\n有空\n下午 3:00 见\nBob\n好\n再见\n";

std::string tail_from(const std::string& text, const std::string& first_row) {
  return text.substr(text.find(first_row + "\n"));
}

// The scripted backend with its n-th recognition failing, or throwing.
class FailingRecognition : public ScriptedBackend {
 public:
  FailingRecognition(int at, bool throws) : at_(at), throws_(throws) {}
  Result<std::vector<OcrLine>> recognize_text(const std::vector<std::uint8_t>& image) override {
    if (++calls_ == at_) {
      if (throws_)
        throw std::runtime_error("引擎崩溃");
      return make_error("识别失败");
    }
    return ScriptedBackend::recognize_text(image);
  }

 private:
  int at_;
  bool throws_;
  int calls_ = 0;
};

// A run that fails keeps the rows appended so far; an "up" run's read top to bottom like a
// finished one's, and a TXT already put in order is not reversed again. A fault that escapes
// the run once its row exists (an exception) finishes the row like any other failure.
TEST_F(ChatRun, AFailedUpRunKeepsItsRowsTopToBottom) {
  struct Case {
    int fail_at;  // 0: none
    bool throws;
    bool refuse_final_event;
    std::string error;
    std::string txt;
  };
  const Case cases[] = {
      {3, false, false, "识别失败", tail_from(kUpText, "今天有空吗")},
      {2, true, false, "internal error: 引擎崩溃", tail_from(kUpText, "有空")},
      {0, false, true, "窗口已关闭", kUpText},
  };
  auto id = chat_preset();
  for (const auto& c : cases) {
    FailingRecognition backend(c.fail_at, c.throws);
    backend.set_long_picture(chat.picture(140, 20));
    RecordingSink sink(clock_);
    if (c.refuse_final_event) {
      sink.refuse([](const CaptureProgress& p) -> std::optional<std::string> {
        if (p.status == "completed")
          return "窗口已关闭";
        return std::nullopt;
      });
    }
    auto r = orch_.run(sink, *storage_, backend, options(id, "up"));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(exports("chat.txt")), c.txt) << c.error;
    auto last = sink.progress().back();
    EXPECT_EQ(last, ev(last.task_id, 0, 0, 0, "failed", c.error));
    TaskRecord t = task(last.task_id);
    EXPECT_EQ(t.status, "failed") << c.error;
    EXPECT_EQ(t.error_message, c.error);
    EXPECT_TRUE(t.completed_at);
    EXPECT_FALSE(orch_.is_running());
  }
}

// A pause that arrives after the run has finished its row, before the run is idle again, finds
// no run to pause: the row stays "completed" and no "paused" event follows the final one.
TEST_F(ChatRun, APauseAfterTheFinishLeavesTheRowFinished) {
  backend_.set_long_picture(chat.picture(0, 20));
  std::optional<Status> paused;
  sink_.on_emit([&](const CaptureProgress& p) {
    if (p.status == "completed" && !paused)
      paused = orch_.pause(*storage_, sink_);
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->ok());
  EXPECT_EQ(task(r->task_id).status, "completed");
  EXPECT_EQ(sink_.progress().back().status, "completed");
  auto n = storage_->mark_interrupted_tasks();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

// The same on a failure: a pause that arrives once the row is finished "failed" (here with the
// "failed" event) leaves it failed with its own text, for the next start not to take it for an
// interrupted task.
TEST_F(ChatRun, APauseAfterAFailureLeavesTheRowFailed) {
  FailingRecognition backend(3, false);
  backend.set_long_picture(chat.picture(0, 20));
  RecordingSink sink(clock_);
  std::optional<Status> paused;
  sink.on_emit([&](const CaptureProgress& p) {
    if (p.status == "failed" && !paused)
      paused = orch_.pause(*storage_, sink);
  });
  auto r = orch_.run(sink, *storage_, backend, options(chat_preset(), "down"));
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->ok());
  auto last = sink.progress().back();
  EXPECT_EQ(last.status, "failed");
  TaskRecord t = task(last.task_id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error_message, "识别失败");
  auto n = storage_->mark_interrupted_tasks();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

// At the next start the TXT of an interrupted "up" run is put in order; other tasks' files
// are left alone, and a missing file is no failure.
TEST_F(CaptureFixture, RecoveryPutsTheTxtOfInterruptedUpRunsInOrder) {
  struct Row {
    const char* direction;
    const char* status;  // as the earlier process left it
    const char* file;
    const char* before;
    const char* after;
  };
  const Row rows[] = {
      {"up", "running", "up.txt", "c\nb\na\n", "a\nb\nc\n"},
      {"up", "paused", "up-paused.txt", "2\n1\n", "1\n2\n"},
      {"up", "running", "up-empty.txt", "", ""},
      {"up", "running", "up-missing.txt", nullptr, nullptr},
      {"down", "running", "down.txt", "c\nb\na\n", "c\nb\na\n"},
      {"Up", "running", "other.txt", "c\nb\na\n", "c\nb\na\n"},
      {"up", "completed", "up-done.txt", "c\nb\na\n", "c\nb\na\n"},
  };
  for (const Row& row : rows) {
    CaptureOptions o;
    o.region = Region{0, 0, 10, 10, std::nullopt};
    o.direction = row.direction;
    auto id = storage_->create_task(o, exports(row.file), 1);
    ASSERT_TRUE(id.ok()) << id.error();
    if (std::string(row.status) == "paused") {
      ASSERT_TRUE(storage_->update_task_status(*id, "paused").ok());
    }
    if (std::string(row.status) == "completed") {
      ASSERT_TRUE(storage_->finish_task(*id, "completed", 1, std::nullopt).ok());
    }
    if (row.before)
      write_file(exports(row.file), row.before);
  }
  auto n = capture::recover_interrupted_tasks(*storage_);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->interrupted, 6u);
  capture::finish_recovery(*storage_, n->txts);
  for (const Row& row : rows) {
    if (row.after)
      EXPECT_EQ(read_file(exports(row.file)), row.after) << row.file;
    else
      EXPECT_FALSE(fs::exists(exports(row.file))) << row.file;
  }
  for (const auto& t : tasks())
    EXPECT_NE(t.status, "running");
}

// A failure after the row exists but before the loop leaves the row "running" and sends no
// "failed" event.
TEST_F(ChatRun, FailingStartEventLeavesTheRowRunning) {
  backend_.set_long_picture(chat.picture(0, 20));
  sink_.refuse([](const CaptureProgress&) { return std::string("没有窗口"); });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "没有窗口");
  EXPECT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(tasks().at(0).status, "running");
  EXPECT_EQ(backend_.count("capture_region"), 0);
  EXPECT_FALSE(orch_.is_running());
}

// ---------------------------------------------------------------------------------------------
// Stop and the poisoned lock

TEST_F(ChatRun, StopGracefullyWithoutARun) {
  EXPECT_TRUE(orch_.stop_gracefully(milliseconds(5000)));
  auto state = orch_.state();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->cancel_requested);
  EXPECT_TRUE(orch_.should_cancel());

  backend_.set_long_picture(chat.picture(0, 20));
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink_.progress().back().status, "completed");
  EXPECT_FALSE(orch_.should_cancel());
}

TEST_F(CaptureFixture, PoisonedLock) {
  orch_.poison_for_testing();
  backend_.push_frame(frame(1, {}));
  auto r = run(options(preset(0, 100, 5, 5), "down"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPoisoned);
  EXPECT_EQ(orch_.pause(*storage_, sink_).error(), kPoisoned);
  EXPECT_EQ(orch_.resume(*storage_, sink_).error(), kPoisoned);
  EXPECT_TRUE(orch_.should_cancel());
  EXPECT_FALSE(orch_.stop_gracefully(milliseconds(10)));
  orch_.request_cancel();
  EXPECT_FALSE(orch_.is_running());
  EXPECT_EQ(orch_.state().error(), kPoisoned);
  EXPECT_THAT(tasks(), IsEmpty());
  EXPECT_EQ(backend_.count("check_permissions"), 0);
}

// A fault escaping a pause while it holds the lock poisons it; the loop's next write of the
// counters then fails the run.
TEST_F(ChatRun, FaultInsidePausePoisonsTheLock) {
  backend_.set_long_picture(chat.picture(0, 20));
  sink_.on_emit([](const CaptureProgress& p) {
    if (p.status == "paused")
      throw std::runtime_error("boom");
  });
  std::optional<std::string> pause_error;
  backend_.before_capture([&](int call) {
    if (call == 2)
      pause_error = orch_.pause(*storage_, sink_).error();
  });
  auto r = run(options(chat_preset(), "down"));
  EXPECT_EQ(pause_error, "internal error: boom");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPoisoned);
  auto t = tasks().at(0);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error_message, kPoisoned);
  EXPECT_EQ(sink_.progress().back(), ev(t.id, 0, 0, 0, "failed", kPoisoned));
  EXPECT_EQ(orch_.pause(*storage_, sink_).error(), kPoisoned);
}

// Found poisoned at a frame's first check, the lock reads as a stop request: "cancelled".
TEST_F(ChatRun, PoisonedAtACheckFinalisesAsCancelled) {
  backend_.set_long_picture(chat.picture(0, 20));
  clock_->on_sleep([&](milliseconds d) {
    if (d == milliseconds(100))
      orch_.poison_for_testing();
  });
  auto r = run(options(chat_preset(), "down"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(sink_.progress().back(), ev(r->task_id, 1, 5, 0, "cancelled"));
  EXPECT_EQ(task(r->task_id).status, "cancelled");
  EXPECT_EQ(read_file(exports("chat.txt")), "昨天 18:42\nAlice\n早上好\nBob 10:01\n今天有空吗\n");
}

}  // namespace
}  // namespace bm::testing
