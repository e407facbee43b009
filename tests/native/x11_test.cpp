// The backend on the real system under Xvfb: windows of our own, captured, read and scrolled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "native/capture_check.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "native/system/x11_system.hpp"
#include "native/test_windows.hpp"
#include "native/text_render.hpp"
#include "text/text.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

// The shared backend uses the default constructor. FreshBackend builds one of its own for tests
// that depend on wheel carry.
native::macos::PlatformNativeBackend& backend() {
  static native::macos::PlatformNativeBackend b;
  return b;
}

image::RgbaImage capture(const Region& r) {
  return testing::capture_image(backend(), r);
}

using testing::pixel;

// Waits until the screen shows what `ready` wants (the X server paints asynchronously).
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 30000ms) {
  // No GTK loop runs in this file, so the test only polls. There is one last try after the
  // deadline.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

// Takes the image by value and returns it with every alpha at 255, so rendered text with partial
// alpha can be compared with a capture.
image::RgbaImage opaque(image::RgbaImage img) {
  for (std::size_t i = 3; i < img.pixels.size(); i += 4)
    img.pixels[i] = 255;
  return img;
}

const std::vector<std::string> kLines = {
    "张三 10:00",
    "今天下午三点在会议室开会，请准时参加。",
    "Please bring the quarterly report (Q3 2024).",
    "李四 10:02",
    "好的，我会提前十分钟到。",
    "The meeting room is on the 5th floor, next to the elevator.",
};

// Shows the rendered lines at (130, 90) and waits until a capture equals them. Recognition then
// runs on the PNG: each line's box must be within 3 pixels of its ink box, each confidence must be
// at least 0.5, and the joined text must reach 97% character accuracy.
TEST(NativeX11, CapturesAndReadsAWindowOfText) {
  testing::RenderedText text = testing::render_lines(kLines, 14, 520);
  const image::RgbaImage expected = opaque(text.image);
  testing::PictureWindow window(130, 90, expected);
  // The display id names no listed display, yet the capture below must still match, so this region
  // is taken by its coordinates alone.
  const Region region{130, 90, static_cast<double>(expected.width),
                      static_cast<double>(expected.height), std::string("elsewhere")};
  image::RgbaImage shot;
  ASSERT_TRUE(eventually([&] {
    shot = capture(region);
    return shot.pixels == expected.pixels;
  }));
  EXPECT_EQ(shot.width, expected.width);
  EXPECT_EQ(shot.height, expected.height);

  auto png = backend().capture_region(region);
  ASSERT_TRUE(png.ok());
  auto lines = backend().recognize_text(*png);
  ASSERT_TRUE(lines.ok()) << lines.error();
  // Lines are compared in order, so the recogniser must return them in the rendered order.
  ASSERT_EQ(lines->size(), text.lines.size());
  // The texts are concatenated so that accuracy is measured over the whole text, not line by line.
  std::string want, got;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    const BBox& truth = text.lines[i].ink;
    const OcrLine& line = (*lines)[i];
    want += text.lines[i].text;
    got += line.text;
    EXPECT_NEAR(line.bbox.x, truth.x, 3) << line.text;
    EXPECT_NEAR(line.bbox.y, truth.y, 3) << line.text;
    EXPECT_NEAR(line.bbox.w, truth.w, 3) << line.text;
    EXPECT_NEAR(line.bbox.h, truth.h, 3) << line.text;
    EXPECT_GE(line.confidence, 0.5) << line.text;
  }
  EXPECT_GE(testing::character_accuracy(want, got), 0.97) << got;
}

// The region 1890..1950 x 1060..1110 overlaps the 1920 x 1080 screen by 30 x 20 pixels. Those
// pixels are the red window; the rest are zero; and the image keeps the requested 60 x 50.
TEST(NativeX11, RegionsPastTheScreenEdgeAreClippedAndFilled) {
  // A window in the bottom right corner; Xvfb's screen is 1920 x 1080.
  image::RgbaImage red{40, 30, {}};
  for (int i = 0; i < 40 * 30; ++i)
    red.pixels.insert(red.pixels.end(), {200, 10, 20, 255});
  testing::PictureWindow window(1880, 1050, red);
  image::RgbaImage shot;
  ASSERT_TRUE(eventually([&] {
    shot = capture(Region{1890, 1060, 60, 50, std::nullopt});
    return shot.width == 60 && pixel(shot, 0, 0) == 0xc80a14ffu;
  }));
  ASSERT_EQ(shot.height, 50u);
  for (std::uint32_t y = 0; y < 50; ++y) {
    for (std::uint32_t x = 0; x < 60; ++x) {
      // For example, x = 29 is screen column 1919 and shows red; x = 30 is column 1920 and must be
      // zero.
      bool on_screen = 1890 + x < 1920 && 1060 + y < 1080;
      ASSERT_EQ(pixel(shot, x, y), on_screen ? 0xc80a14ffu : 0u) << x << "," << y;
    }
  }
  // Wholly off the screen, or starting left of it.
  image::RgbaImage off = capture(Region{-500, -400, 20, 10, std::nullopt});
  EXPECT_EQ(off.width, 20u);
  EXPECT_EQ(off.pixels, std::vector<std::uint8_t>(20 * 10 * 4, 0));
  // Columns 0..9 lie left of the screen and are zero. Column 10 is screen column 0, and its low
  // byte is the alpha in pixel's packing, as the red values above show.
  image::RgbaImage left = capture(Region{-10, 0, 20, 1, std::nullopt});
  ASSERT_EQ(left.width, 20u);
  EXPECT_EQ(pixel(left, 9, 0), 0u);
  EXPECT_EQ(pixel(left, 10, 0) & 0xff, 0xffu);
}

TEST(NativeX11, RegionsWithoutAnImageFail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero width, negative height, a NaN origin and a width of 1e9 must each fail with the same
  // no-image error, not give an empty image.
  for (Region r : {Region{0, 0, 0, 10, std::nullopt}, Region{0, 0, 10, -1, std::nullopt},
                   Region{nan, 0, 10, 10, std::nullopt}, Region{0, 0, 1e9, 10, std::nullopt}}) {
    auto png = backend().capture_region(r);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), "系统截图接口未返回图像");
  }
}

// The same point rectangle is grabbed through X11System with shared memory on and off. The grabs
// must be byte-identical, and the byte at (15, 10) must be 255 so that two equal grabs taken
// before the window is drawn do not count.
TEST(NativeX11, SharedMemoryAndPlainCapturesAgree) {
  testing::RenderedText text = testing::render_lines({"共享内存 shared memory"}, 16, 300);
  testing::PictureWindow window(700, 500, opaque(text.image));
  const native::system::PointRect rect{690, 495, 320, 60};
  auto grab = [&](bool shm) {
    // Each grab builds its own system so that set_use_shm alone chooses the path.
    native::system::X11System sys(std::make_shared<native::system::TrainedRecognizer>());
    sys.set_use_shm(shm);
    auto img = sys.window_list_image(rect);
    // The buffer is zero-filled, 320 x 60 RGBA with a stride of 320 * 4. A null image or a failed
    // draw is recorded and leaves zeros.
    std::vector<std::uint8_t> px(320 * 60 * 4, 0);
    EXPECT_TRUE(img && img->draw_rgba(px.data(), 320 * 4));
    return px;
  };
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(eventually([&] {
    a = grab(true);
    b = grab(false);
    return a == b && a[(10 * 320 + 15) * 4] == 255;
  }));
}

// The shift in rows that best maps `before` onto `after` (after[y] == before[y + shift]).
int row_shift(const image::RgbaImage& before, const image::RgbaImage& after, int max_shift) {
  // Scores each shift in [-max_shift, max_shift] by the mean absolute difference of the first byte
  // of each pixel over the rows that overlap, and keeps the lowest. Shifts with no overlapping
  // rows are skipped. On a tie the strict < keeps the more negative shift. Content scrolled up 60
  // rows gives after[y] == before[y + 60], that is shift 60.
  int best = 0;
  double best_score = std::numeric_limits<double>::max();
  const int h = static_cast<int>(before.height);
  const std::size_t row = before.width * 4;
  for (int s = -max_shift; s <= max_shift; ++s) {
    double score = 0;
    int rows = 0;
    for (int y = 0; y < h; ++y) {
      int src = y + s;
      if (src < 0 || src >= h)
        continue;
      const std::uint8_t* p = &after.pixels[y * row];
      const std::uint8_t* q = &before.pixels[src * row];
      for (std::size_t i = 0; i < row; i += 4)
        score += std::abs(p[i] - q[i]);
      ++rows;
    }
    if (rows > 0 && score / rows < best_score) {
      best_score = score / rows;
      best = s;
    }
  }
  return best;
}

// A backend of its own, so that no wheel carry is left over from another test.
struct FreshBackend {
  // Built from an explicit X11System and recogniser rather than from the default constructor that
  // backend() uses.
  native::macos::PlatformNativeBackend backend{std::make_shared<native::system::X11System>(
      std::make_shared<native::system::TrainedRecognizer>())};
};

// A 400 x 300 window that moves 20 rows a press. -15 lines is three presses, so the view moves 60
// rows, checked by the window's offset, by row_shift and by text::calculate_pixel_offset on PNGs.
// Scrolling +15 must restore the first capture exactly, and 0 must post nothing.
TEST(NativeX11, ScrollsTheWindowUnderThePointerFiveLinesANotch) {
  const int step = 20;
  testing::ScrollWindow window(300, 200, 400, 300, step);
  FreshBackend f;
  const Region region{300, 200, 400, 300, std::nullopt};
  ASSERT_TRUE(f.backend.move_mouse(500, 350).ok());
  // At scale 1 the pointer's pixel position is the point itself.
  EXPECT_EQ(testing::pointer_position(), std::make_pair(500, 350));
  image::RgbaImage start;
  ASSERT_TRUE(eventually([&] {
    start = capture(region);
    // Waits until the top byte of pixel (0, 0) equals the content the window draws at its current
    // offset, so the capture shows the window's drawing.
    return pixel(start, 0, 0) >> 24 == testing::ScrollWindow::content(window.offset(), 0);
  }));
  const int start_offset = window.offset();

  // Negative: towards the bottom of the content, which moves up in the view.
  ASSERT_TRUE(f.backend.scroll_mouse(-15).ok());
  ASSERT_TRUE(eventually([&] { return window.presses() == 3; }));
  image::RgbaImage down = capture(region);
  EXPECT_EQ(window.offset(), start_offset + 3 * step);
  EXPECT_EQ(row_shift(start, down, 100), 3 * step);
  auto measured = text::calculate_pixel_offset(*image::encode_png(start), *image::encode_png(down));
  ASSERT_TRUE(measured.ok()) << measured.error();
  EXPECT_EQ(*measured, 3u * step);

  ASSERT_TRUE(f.backend.scroll_mouse(15).ok());
  ASSERT_TRUE(eventually([&] { return window.presses() == 6; }));
  image::RgbaImage back = capture(region);
  EXPECT_EQ(row_shift(down, back, 100), -3 * step);
  EXPECT_EQ(back.pixels, start.pixels);

  // Zero posts nothing.
  ASSERT_TRUE(f.backend.scroll_mouse(0).ok());
  ASSERT_TRUE(window.settle());
  EXPECT_EQ(window.presses(), 6);
  EXPECT_EQ(capture(region).pixels, start.pixels);
}

TEST(NativeX11, LinesShortOfANotchCarryOverInTheSameDirection) {
  const int step = 20;
  testing::ScrollWindow window(300, 200, 400, 300, step);
  FreshBackend f;
  ASSERT_TRUE(f.backend.move_mouse(500, 350).ok());
  const int start = window.offset();
  struct Step {
    int lines;
    int presses;  // in all so far
    int notches;  // down from the start
  };
  // Each row gives the lines posted, all presses so far and the net notches down. Five lines make
  // a notch, a remainder carries on only in the same direction, and a change of direction drops
  // it.
  const Step steps[] = {
      {-3, 0, 0},                // less than a notch: nothing yet
      {-3, 1, 1},                // 6 lines: a notch, 1 left
      {-4, 2, 2},                // 1 + 4
      {-2, 2, 2},                // 2 left
      {4, 2, 2},                 // the other way: the 2 are dropped, 4 left
      {1, 3, 1},                 // 4 + 1
      {-7, 4, 2},                // the other way again: 7 from nothing, 2 left
      {-8, 6, 4},                // 2 + 8
      {-5, 7, 5},                // the calibration's 10 lines in chunks of 5 are two notches,
      {-5, 8, 6},  {5, 9, 5},    // and back by as many
      {5, 10, 4},  {-3, 10, 4},  // a frame step of 13 lines in chunks of 3
      {-3, 11, 5}, {-3, 11, 5},
      {-3, 12, 6}, {-1, 12, 6},  // 13 lines: two notches, 3 left for the next step
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(f.backend.scroll_mouse(s.lines).ok());
    ASSERT_TRUE(window.settle()) << s.lines;
    EXPECT_EQ(window.presses(), s.presses) << "after " << s.lines;
    // Downward notches raise the offset, step rows each.
    EXPECT_EQ(window.offset(), start + s.notches * step) << "after " << s.lines;
  }
}

// Unlike the test before it, a capture through the same backend comes between steps. Here each
// step of 1 to 4 single-line posts must give exactly one press and move the view by exactly one
// step of 20 rows.
TEST(NativeX11, EveryStepBetweenTwoCapturesMovesTheView) {
  const int step = 20;
  testing::ScrollWindow window(300, 200, 400, 300, step);
  FreshBackend f;
  const Region region{300, 200, 400, 300, std::nullopt};
  ASSERT_TRUE(f.backend.move_mouse(500, 350).ok());
  // Steps of 1 to 4 lines, posted a line at a time as a frame's chunks of one are: each is
  // less than a notch, and each capture after one must see the view moved.
  int presses = 0;
  image::RgbaImage before;
  ASSERT_TRUE(eventually([&] {
    before = testing::capture_image(f.backend, region);
    return pixel(before, 0, 0) >> 24 == testing::ScrollWindow::content(window.offset(), 0);
  }));
  for (int lines = 1; lines <= 4; ++lines) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (int i = 0; i < lines; ++i)
        ASSERT_TRUE(f.backend.scroll_mouse(-1).ok());
      ++presses;
      ASSERT_TRUE(window.settle()) << lines;
      EXPECT_EQ(window.presses(), presses) << lines << " lines";
      image::RgbaImage after;
      ASSERT_TRUE(eventually([&] {
        after = testing::capture_image(f.backend, region);
        // Waits for the drawn view as well as the press, since settle counts presses only.
        return row_shift(before, after, 100) == step;
      })) << lines
          << " lines: the view did not move by a notch";
      before = std::move(after);
    }
  }
}

// Both accesses are granted, and request_permission matches names exactly, so "Accessibility" is
// refused. The one display is 1920 x 1080 at the origin, scale 1, primary, with a non-empty id.
TEST(NativeX11, GrantsBothAccessesAndListsTheScreen) {
  auto status = backend().check_permissions();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (PermissionStatus{"granted", "granted"}));
  EXPECT_EQ(backend().request_permission("screenRecording")->dump(), R"({"granted":true})");
  EXPECT_EQ(backend().request_permission("accessibility")->dump(), R"({"granted":true})");
  EXPECT_EQ(backend().request_permission("Accessibility")->dump(), R"({"granted":false})");

  auto displays = backend().list_displays();
  ASSERT_TRUE(displays.ok()) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const DisplayInfo& d = displays->front();
  EXPECT_EQ(d.scale, 1.0);
  EXPECT_EQ(d.bounds, (Region{0, 0, 1920, 1080, d.id}));
  EXPECT_TRUE(d.primary);
  EXPECT_FALSE(d.id.empty());

  // There must be three checks; the second one's detail carries the display count.
  NativeDiagnostics diag = backend().diagnostics("/tmp");
  ASSERT_EQ(diag.checks.size(), 3u);
  EXPECT_EQ(diag.checks[0].status, "ok");
  EXPECT_EQ(diag.checks[1].detail, "1 个显示器");
  EXPECT_EQ(diag.display_count, 1u);
}

// After stop() every operation must still work. Two threads each run 20 rounds of capture, pointer
// move and permission check on the shared backend, counting failures atomically because both
// threads add to them.
TEST(NativeX11, EveryOperationWorksAfterStopAndFromTwoThreads) {
  ASSERT_TRUE(backend().stop().ok());
  testing::RenderedText text = testing::render_lines({"停止之后 after stop"}, 16, 300);
  testing::PictureWindow window(900, 100, opaque(text.image));
  const Region region{900, 100, 300, static_cast<double>(text.image.height), std::nullopt};
  ASSERT_TRUE(eventually([&] { return capture(region).pixels == opaque(text.image).pixels; }));

  std::atomic<int> failures{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      auto png = backend().capture_region(region);
      if (!png.ok() || !backend().move_mouse(5, 5 + i).ok() || !backend().check_permissions().ok())
        ++failures;
      else if (image::decode_png(*png)->pixels != opaque(text.image).pixels)
        ++failures;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto lines = backend().recognize_text(*backend().capture_region(region));
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_GE(testing::character_accuracy("停止之后 after stop", (*lines)[0].text), 0.9);
}

// The worker's first capture from the private server succeeds. Once that server is stopped,
// capture, pointer and display listing must return their error texts and permissions must read
// denied, all without ending the process.
TEST(NativeX11, ALostServerFailsOperationsWithoutEndingTheProcess) {
  // A server of this test's own, used from a fresh thread so that it gets its own connection.
  auto server = std::make_unique<testing::PrivateXServer>("320x240x24");
  ASSERT_TRUE(server->started());

  std::thread worker([&] {
    EXPECT_TRUE(backend().capture_region(Region{0, 0, 10, 10, std::nullopt}).ok());
    server->stop();
    auto png = backend().capture_region(Region{0, 0, 10, 10, std::nullopt});
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), "系统截图接口未返回图像");
    EXPECT_EQ(*backend().check_permissions(), (PermissionStatus{"denied", "denied"}));
    EXPECT_EQ(backend().move_mouse(1, 1).error(), "无法创建鼠标事件源");
    EXPECT_EQ(backend().list_displays().error(), "显示器枚举失败：1000");
  });
  worker.join();
  server.reset();  // DISPLAY names the test's screen again
  // After the private server is gone, captures through the test's own screen must work again.
  EXPECT_TRUE(backend().capture_region(Region{0, 0, 10, 10, std::nullopt}).ok());
}

}  // namespace
}  // namespace bm
