// The backend's algorithms against a scripted system: no display, no recogniser.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

#include "image/png.hpp"
#include "native/fake_system.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "native/system/x11_system.hpp"
#include "native/xsettings_bytes.hpp"
#include "support/scripted_backend.hpp"

namespace bm {
namespace {

using native::macos::PlatformNativeBackend;
using native::system::NormalizedRect;
using native::system::PointRect;
using native::system::TextCandidate;
using native::system::TextObservation;
using testing::FakeSystem;

// Each test gets a fresh fake system shared with the backend. Fields set on f.sys before a call
// decide what the backend sees, and the fake's records of calls, captures and posted events can be
// read afterwards.
struct Fixture {
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  PlatformNativeBackend backend{sys};
};

// ---- capture ------------------------------------------------------------------------------

TEST(NativeCapture, EncodesTheDrawnPixelsAsRgbaPng) {
  Fixture f;
  f.sys->image_width = 5;
  f.sys->image_height = 3;
  // The fractional x and the display id are handed to the system capture, and the next lines read
  // the region back from the fake.
  auto png = f.backend.capture_region(Region{10.5, 20, 5, 3, std::string("other")});
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_EQ(f.sys->captured.size(), 1u);
  EXPECT_EQ(f.sys->captured[0].x, 10.5);
  EXPECT_EQ(f.sys->captured[0].y, 20);
  EXPECT_EQ(f.sys->captured[0].width, 5);
  EXPECT_EQ(f.sys->captured[0].height, 3);
  auto img = image::decode_png(*png);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 5u);
  EXPECT_EQ(img->height, 3u);
  // The expected bytes are what the fake draws, red x, green y, blue 7, with alpha 255. With width
  // 5, pixel (x, y) starts at byte (y*5+x)*4, so (2, 1) starts at 28.
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      const std::uint8_t* p = &img->pixels[(y * 5 + x) * 4];
      EXPECT_EQ(p[0], x);
      EXPECT_EQ(p[1], y);
      EXPECT_EQ(p[2], 7);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(NativeCapture, FailuresHaveTheirTexts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    bool has_image;
    std::uint64_t w, h;
    bool refuse;
    const char* error;
  };
  // A width of kMax/4+1 overflows the row size width*4 and gives the width error. kMax/4 × 2
  // overflows the total size, and 2^31 × 2^31 × 4 is exactly 2^64, the smallest total that
  // overflows. A width of 2^32 fits in 64 bits but falls outside what PNG can store. A zero-sized
  // image reaches the PNG encoder, and its message is appended.
  const Case cases[] = {
      {"no image", false, 4, 4, false, "系统截图接口未返回图像"},
      {"row overflows", true, kMax / 4 + 1, 1, false, "截图宽度过大"},
      {"buffer overflows", true, kMax / 4, 2, false, "截图尺寸过大"},
      {"buffer overflows barely", true, 1ull << 31, 1ull << 31, false, "截图尺寸过大"},
      {"larger than PNG allows", true, 1ull << 32, 1, false, "截图尺寸过大"},
      {"context refused", true, 4, 4, true, "无法创建截图位图"},
      {"empty image", true, 0, 0, false, "PNG 编码失败：image has no pixels"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.sys->has_image = c.has_image;
    f.sys->image_width = c.w;
    f.sys->image_height = c.h;
    f.sys->refuse_draw = c.refuse;
    // The requested region is the same in every case; only the fake's image decides the outcome.
    auto png = f.backend.capture_region(Region{0, 0, 4, 4, std::nullopt});
    ASSERT_FALSE(png.ok()) << c.name;
    EXPECT_EQ(png.error(), c.error) << c.name;
  }
}

// ---- recognition --------------------------------------------------------------------------

TextObservation observation(std::string text, float confidence, NormalizedRect box) {
  // Builds an observation with one candidate. The box is x, y, width and height as fractions of
  // the image, with the origin at the lower left.
  return TextObservation{{TextCandidate{std::move(text), confidence}}, box};
}

TEST(NativeRecognize, TurnsLowerLeftBoxesIntoPixelBoxes) {
  Fixture f;
  // On a 1000 by 500 image the first box becomes x = 0.1*1000 = 100, width 0.5*1000 = 500 and
  // height 0.1*500 = 50. Its top edge is (1 - 0.2 - 0.1)*500 = 350, because the box's y counts
  // from the bottom. The observation with no candidate is dropped, the empty text is kept, and
  // surrounding spaces are not trimmed.
  f.sys->recognition.observations = std::vector<TextObservation>{
      observation(" 你好 ", 0.25f, {0.1, 0.2, 0.5, 0.1}),
      TextObservation{{}, {0, 0, 1, 1}},  // no candidate
      observation("", 1.0f, {0, 0, 1, 1}),
  };
  auto png = testing::solid_png(1000, 500, 255);
  auto lines = f.backend.recognize_text(png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  ASSERT_EQ(lines->size(), 2u);
  const OcrLine& a = (*lines)[0];
  EXPECT_EQ(a.text, " 你好 ");
  EXPECT_NEAR(a.bbox.x, 100, 1e-9);
  EXPECT_NEAR(a.bbox.y, 350, 1e-9);
  EXPECT_NEAR(a.bbox.w, 500, 1e-9);
  EXPECT_NEAR(a.bbox.h, 50, 1e-9);
  // The float confidence is widened to double, so 0.25f compares exactly.
  EXPECT_EQ(a.confidence, static_cast<double>(0.25f));
  EXPECT_EQ((*lines)[1].text, "");
  EXPECT_EQ((*lines)[1].bbox, (BBox{0, 0, 1000, 500}));
  // The encoded bytes go to the recogniser as they were received.
  EXPECT_EQ(f.sys->recognized_sizes, std::vector<std::size_t>{png.size()});
}

TEST(NativeRecognize, NoResultListIsNoLines) {
  Fixture f;
  // A missing observation list counts as success with no lines, not as an error.
  f.sys->recognition.observations = std::nullopt;
  auto lines = f.backend.recognize_text(testing::solid_png(8, 8, 0));
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(lines->empty());
}

TEST(NativeRecognize, RecogniserFailureCarriesItsDescription) {
  Fixture f;
  // The four parts of the recogniser's error appear in order after the OCR prefix, with the third
  // in parentheses.
  f.sys->recognition.error =
      native::system::RecognitionError{3, "recognition failed", "tesseract", "no models"};
  auto lines = f.backend.recognize_text(testing::solid_png(8, 8, 0));
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error(), "OCR 失败：3 recognition failed (tesseract) no models");
}

TEST(NativeRecognize, BytesThatAreNoImageNeverReachTheRecogniser) {
  auto png = testing::solid_png(8, 8, 0);
  std::vector<std::uint8_t> truncated(png.begin(), png.begin() + 20);
  // Empty bytes, junk and a PNG cut to 20 bytes all fail at decoding, before any system call. The
  // message is the invalid-image prefix followed by a non-empty reason from the decoder.
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {1, 2, 3}, truncated};
  for (const auto& bytes : inputs) {
    Fixture f;
    auto lines = f.backend.recognize_text(bytes);
    ASSERT_FALSE(lines.ok());
    EXPECT_EQ(lines.error().rfind("图片数据无效：", 0), 0u) << lines.error();
    EXPECT_GT(lines.error().size(), std::string("图片数据无效：").size());
    EXPECT_TRUE(f.sys->calls.empty());
  }
}

// ---- pointer input ------------------------------------------------------------------------

TEST(NativeInput, MovesAndScrollsThroughOneEventEach) {
  Fixture f;
  ASSERT_TRUE(f.backend.move_mouse(12.5, -3).ok());
  ASSERT_TRUE(f.backend.scroll_mouse(-3).ok());
  ASSERT_TRUE(f.backend.scroll_mouse(3).ok());
  // The delta is passed as a signed 32-bit number.
  ASSERT_TRUE(f.backend.scroll_mouse((1ll << 32) + 5).ok());
  // A move is formatted with six decimals, and each action posts exactly one event.
  EXPECT_EQ(f.sys->posted, (std::vector<std::string>{"move 12.500000 -3.000000", "scroll -3",
                                                     "scroll 3", "scroll 5"}));
}

TEST(NativeInput, ScrollByZeroTouchesNothing) {
  Fixture f;
  ASSERT_TRUE(f.backend.scroll_mouse(0).ok());
  // No recorded calls means a zero delta returns before an event source is even created.
  EXPECT_TRUE(f.sys->calls.empty());
}

TEST(NativeInput, FailuresHaveTheirTexts) {
  struct Case {
    bool source, event;
    const char* move_error;
    const char* scroll_error;
  };
  // Without an event source the first stage fails; with a source but no event, event creation
  // fails. Move and scroll have their own text for each stage, and nothing is posted in either
  // case.
  const Case cases[] = {
      {false, true, "无法创建鼠标事件源", "无法创建滚动事件源"},
      {true, false, "无法创建鼠标移动事件", "无法创建滚动事件"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.sys->has_source = c.source;
    f.sys->has_event = c.event;
    auto moved = f.backend.move_mouse(1, 1);
    auto scrolled = f.backend.scroll_mouse(1);
    ASSERT_FALSE(moved.ok());
    ASSERT_FALSE(scrolled.ok());
    EXPECT_EQ(moved.error(), c.move_error);
    EXPECT_EQ(scrolled.error(), c.scroll_error);
    EXPECT_TRUE(f.sys->posted.empty());
  }
}

// ---- permissions --------------------------------------------------------------------------

TEST(NativePermissions, WordsFollowTheTwoChecksInOrder) {
  for (bool screen : {true, false}) {
    for (bool input : {true, false}) {
      Fixture f;
      f.sys->screen_access = screen;
      f.sys->input_access = input;
      auto status = f.backend.check_permissions();
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(status->screen_recording, screen ? "granted" : "denied");
      EXPECT_EQ(status->accessibility, input ? "granted" : "denied");
      // Each check asks for screen access first and input trust second, once each, and the fresh
      // variant must agree with it.
      EXPECT_EQ(f.sys->calls, (std::vector<std::string>{"preflight_screen", "trusted"}));
      EXPECT_EQ(*f.backend.check_permissions_fresh(), *status);
    }
  }
}

TEST(NativePermissions, RequestsMatchTheKindExactly) {
  struct Case {
    std::string kind;
    bool granted;
    std::vector<std::string> calls;
  };
  // Kinds must match in spelling and case exactly, with no trailing space. Any other kind answers
  // granted false without a system call. accessibility uses the prompting trust call, and
  // screenRecording uses the screen request call.
  const Case cases[] = {
      {"accessibility", true, {"trusted_prompt"}},
      {"screenRecording", true, {"request_screen"}},
      {"Accessibility", false, {}},
      {"screen", false, {}},
      {"", false, {}},
      {"accessibility ", false, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto answer = f.backend.request_permission(c.kind);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->dump(), c.granted ? R"({"granted":true})" : R"({"granted":false})") << c.kind;
    EXPECT_EQ(f.sys->calls, c.calls) << c.kind;
    EXPECT_EQ(*f.backend.request_permission_fresh(c.kind), *answer);
  }
  Fixture denied;
  denied.sys->input_access = false;
  // The answer follows the system's reply, not just whether the kind was known.
  EXPECT_EQ(denied.backend.request_permission("accessibility")->dump(), R"({"granted":false})");
}

// ---- displays -----------------------------------------------------------------------------

TEST(NativeDisplays, BoundsAreInPixelsOfEachDisplaysScale) {
  Fixture f;
  // A fake display is id, bounds in points, pixel width and primary flag. Scale is pixel width
  // over point width, 2880/1440 = 2.0, so bounds of 1440x900 points become 2880x1800 pixels,
  // tagged with the id as text.
  f.sys->displays = {{69733378, {0, 0, 1440, 900}, 2880, true},
                     {7, {1440, 0, 1920, 1080}, 1920, false},
                     {9, {-100, 50, 0, 300}, 640, false}};
  auto list = f.backend.list_displays();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (DisplayInfo{"69733378", 2.0, Region{0, 0, 2880, 1800, "69733378"}, true}));
  EXPECT_EQ((*list)[1], (DisplayInfo{"7", 1.0, Region{1440, 0, 1920, 1080, "7"}, false}));
  // Zero width: scale 1 and the point values.
  EXPECT_EQ((*list)[2], (DisplayInfo{"9", 1.0, Region{-100, 50, 0, 300, "9"}, false}));
}

TEST(NativeDisplays, ListsOnlyWhatBothCallsReported) {
  Fixture f;
  f.sys->displays = {{1, {0, 0, 100, 100}, 100, true}, {2, {100, 0, 100, 100}, 100, false}};
  // The second call reports one more display than the first: the first count bounds the list.
  f.sys->displays_second = std::vector<FakeSystem::Display>{{1, {0, 0, 100, 100}, 100, true},
                                                            {2, {100, 0, 100, 100}, 100, false},
                                                            {3, {200, 0, 100, 100}, 100, false}};
  // The second call reports three displays, but the list stops at the two counted by the first
  // call.
  EXPECT_EQ(f.backend.list_displays()->size(), 2u);
  // One fewer: only the entries it filled.
  f.sys->displays_second = std::vector<FakeSystem::Display>{{2, {100, 0, 100, 100}, 100, false}};
  // The second call fills only one entry, display 2, although the first call reported two.
  auto list = f.backend.list_displays();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "2");
}

TEST(NativeDisplays, EnumerationErrorsCarryTheCode) {
  Fixture first;
  first.sys->list_error_first = 1001;
  // A failure in either call is reported with the system's code, whether positive or negative.
  EXPECT_EQ(first.backend.list_displays().error(), "显示器枚举失败：1001");
  Fixture second;
  second.sys->displays = {{1, {0, 0, 10, 10}, 10, true}};
  second.sys->list_error_second = -7;
  EXPECT_EQ(second.backend.list_displays().error(), "显示器枚举失败：-7");
  Fixture none;
  // A fake with no displays gives an empty list, not an error.
  auto empty = none.backend.list_displays();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// ---- the settings manager's scale --------------------------------------------------------

constexpr std::string_view kScaleSetting = "Gdk/WindowScalingFactor";

TEST(NativeXSettings, FindsTheIntegerAmongOtherSettingsInEitherByteOrder) {
  for (bool msb : {false, true}) {
    // The wanted name comes after a string, a colour, an integer whose name only adds a suffix,
    // and another integer. The reader therefore has to skip each value type and match whole names.
    const auto bytes = testing::XSettingsBytes(msb, 7)
                           .string("Net/ThemeName", "Adwaita")
                           .colour("Gtk/Colour")
                           .integer("Gdk/WindowScalingFactorX", 5)
                           .integer("Xft/DPI", 196608)
                           .integer(kScaleSetting, 2)
                           .bytes();
    EXPECT_EQ(native::system::xsettings_integer(bytes, kScaleSetting), 2) << msb;
    EXPECT_EQ(native::system::xsettings_integer(bytes, "Xft/DPI"), 196608) << msb;
    EXPECT_EQ(native::system::xsettings_integer(bytes, "Net/ThemeName"), std::nullopt);
    // A prefix of a real name matches nothing.
    EXPECT_EQ(native::system::xsettings_integer(bytes, "Gdk/WindowScaling"), std::nullopt);
  }
}

TEST(NativeXSettings, ShortOrStrangeBytesGiveNothing) {
  // Every cut of a property whose setting comes last, also inside a string's length: nothing is
  // read past the end (the address sanitizer variant runs this).
  const auto bytes = testing::XSettingsBytes()
                         .string("Net/IconThemeName", "hicolor")
                         .integer(kScaleSetting, 3)
                         .bytes();
  // Every cut from 0 up to size-1 bytes gives nothing, because the scale value ends at the very
  // last byte.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_EQ(native::system::xsettings_integer(cut, kScaleSetting), std::nullopt) << n;
  }
  EXPECT_EQ(native::system::xsettings_integer(bytes, kScaleSetting), 3);

  // A string of that name is no scale; an unknown type ends the reading.
  auto as_string = testing::XSettingsBytes().string(kScaleSetting, "2").bytes();
  EXPECT_EQ(native::system::xsettings_integer(as_string, kScaleSetting), std::nullopt);
  auto unknown = testing::XSettingsBytes().integer("A/B", 1).integer(kScaleSetting, 2).bytes();
  // Byte 12 is the first setting's type byte, right after the 12-byte header; 9 is not a known
  // type, so reading stops before the scale setting.
  unknown[12] = 9;
  EXPECT_EQ(native::system::xsettings_integer(unknown, kScaleSetting), std::nullopt);
  // A string whose length runs far past the end.
  auto huge = testing::XSettingsBytes().string("A/B", "xy").integer(kScaleSetting, 2).bytes();
  // The offset skips the header, the 4 bytes of type, padding and name length, the name padded to
  // 4 bytes and the 4-byte serial, then lands on the last byte of the string's length field; 0xff
  // there makes the length run past the buffer.
  huge[12 + 4 + 4 + 4 + 3] = 0xff;
  EXPECT_EQ(native::system::xsettings_integer(huge, kScaleSetting), std::nullopt);
}

// ---- diagnostics --------------------------------------------------------------------------

TEST(NativeDiagnostics, ReportsThreeChecks) {
  auto dir = std::filesystem::temp_directory_path();
  Fixture f;
  f.sys->displays = {{1, {0, 0, 10, 10}, 10, true}, {2, {10, 0, 10, 10}, 10, false}};
  // The three checks come in a fixed order: permissions, display enumeration, data directory.
  NativeDiagnostics d = f.backend.diagnostics(dir);
  EXPECT_EQ(d.platform, "macos");
  EXPECT_EQ(d.app_data_dir, dir.string());
  EXPECT_EQ(d.display_count, 2u);
  ASSERT_EQ(d.checks.size(), 3u);
  EXPECT_EQ(d.checks[0],
            (NativeDiagnosticCheck{"macOS 权限", "ok", "屏幕录制：granted，辅助功能：granted"}));
  EXPECT_EQ(d.checks[1], (NativeDiagnosticCheck{"显示器枚举", "ok", "2 个显示器"}));
  EXPECT_EQ(d.checks[2], (NativeDiagnosticCheck{"应用数据目录", "ok", dir.string()}));
}

TEST(NativeDiagnostics, WarningsAndErrorsDoNotStopTheReport) {
  Fixture f;
  f.sys->input_access = false;
  // A path that does not exist and contains invalid UTF-8; each bad byte is shown as U+FFFD, and
  // the directory check warns.
  NativeDiagnostics d = f.backend.diagnostics("/nonexistent/brindle\xff\xfemoss");
  const std::string shown = "/nonexistent/brindle\xEF\xBF\xBD\xEF\xBF\xBDmoss";
  EXPECT_EQ(d.app_data_dir, shown);
  // Denied input trust turns the permission check into a warning; the fake has no displays, so
  // enumeration warns with a count of 0.
  EXPECT_EQ(d.display_count, 0u);
  ASSERT_EQ(d.checks.size(), 3u);
  EXPECT_EQ(d.checks[0], (NativeDiagnosticCheck{"macOS 权限", "warning",
                                                "屏幕录制：granted，辅助功能：denied"}));
  EXPECT_EQ(d.checks[1], (NativeDiagnosticCheck{"显示器枚举", "warning", "未返回显示器"}));
  EXPECT_EQ(d.checks[2], (NativeDiagnosticCheck{"应用数据目录", "warning", shown}));

  Fixture broken;
  broken.sys->list_error_first = 1000;
  NativeDiagnostics e = broken.backend.diagnostics("/");
  // An enumeration error is shown with status error and its code, and the directory check after it
  // still runs.
  EXPECT_EQ(e.checks[1], (NativeDiagnosticCheck{"显示器枚举", "error", "显示器枚举失败：1000"}));
  EXPECT_EQ(e.display_count, 0u);
  EXPECT_EQ(e.checks[2].status, "ok");
}

// A check that does not finish does not hold the report: it comes with what finished, and the
// check still running says so.
TEST(NativeDiagnostics, ACheckThatHangsIsReportedUnfinished) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool passed = false;
  };
  // The gate lives in a shared_ptr captured by the callback, so it outlives the diagnostics call
  // while the worker thread is still blocked on it.
  auto gate = std::make_shared<Gate>();
  Fixture f;
  f.sys->displays = {{1, {0, 0, 10, 10}, 10, true}};
  // The callback blocks display enumeration until the test opens the gate, then sets passed and
  // wakes the test.
  f.sys->on_display_list = [gate] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->passed = true;
    gate->cv.notify_all();
  };
  // Held, the display list starts after the permissions have been checked; what comes after it
  // is not reached either.
  NativeDiagnostics d = f.backend.diagnostics(std::filesystem::temp_directory_path());
  ASSERT_EQ(d.checks.size(), 3u);
  EXPECT_EQ(d.checks[0].status, "ok");
  // The blocked check and the check after it both report the timeout text, and the display count
  // stays 0.
  EXPECT_EQ(d.checks[1], (NativeDiagnosticCheck{"显示器枚举", "warning", "检查未在 1 秒内完成"}));
  EXPECT_EQ(d.checks[2], (NativeDiagnosticCheck{"应用数据目录", "warning", "检查未在 1 秒内完成"}));
  EXPECT_EQ(d.display_count, 0u);

  // Let go, the held check ends on its own thread.
  std::unique_lock lock(gate->mu);
  // Opening the gate and then waiting for passed keeps the test from ending, and the gate's owner
  // from going away, while the worker thread is still blocked.
  gate->open = true;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->passed; });
}

TEST(NativeDiagnostics, FollowsSymbolicLinks) {
  auto base = std::filesystem::temp_directory_path() / "bm_native_diag_link";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  // A link to a missing target counts as a missing directory, while a directory link back to its
  // own parent resolves to an existing directory.
  std::filesystem::create_symlink(base / "missing", base / "dangling");
  std::filesystem::create_directory_symlink(base, base / "loop_ok");
  Fixture f;
  EXPECT_EQ(f.backend.diagnostics(base / "dangling").checks[2].status, "warning");
  EXPECT_EQ(f.backend.diagnostics(base / "loop_ok").checks[2].status, "ok");
  std::filesystem::remove_all(base);
}

// ---- lifecycle ----------------------------------------------------------------------------

TEST(NativeLifecycle, StopLeavesEveryOperationWorking) {
  Fixture f;
  f.sys->displays = {{1, {0, 0, 10, 10}, 10, true}};
  f.sys->recognition.observations = std::vector<TextObservation>{observation("a", 1, {0, 0, 1, 1})};
  // stop is called twice, and every operation below must still work afterwards on the same
  // backend.
  ASSERT_TRUE(f.backend.stop().ok());
  ASSERT_TRUE(f.backend.stop().ok());
  EXPECT_EQ(f.backend.ping().dump(), R"({"platform":"macos","version":"0.1.0-native"})");
  EXPECT_TRUE(f.backend.check_permissions().ok());
  EXPECT_TRUE(f.backend.request_permission("accessibility").ok());
  EXPECT_EQ(f.backend.list_displays()->size(), 1u);
  EXPECT_EQ(f.backend.diagnostics("/").checks.size(), 3u);
  auto png = f.backend.capture_region(Region{0, 0, 4, 3, std::nullopt});
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(f.backend.recognize_text(*png)->size(), 1u);
  EXPECT_TRUE(f.backend.move_mouse(1, 2).ok());
  EXPECT_TRUE(f.backend.scroll_mouse(1).ok());
}

}  // namespace
}  // namespace bm
