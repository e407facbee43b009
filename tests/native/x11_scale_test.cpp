// The backend on a scaled screen under Xvfb: points are GTK's logical units, captures and the
// pointer are in pixels. Run with BM_TEST_EXPECT_SCALE set to the scale GTK should use, and
// with GDK_SCALE or BM_TEST_XSETTINGS_SCALE (a settings manager started before GTK) choosing it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "native/capture_check.hpp"
#include "native/macos/platform_native_backend.hpp"
#include "native/test_windows.hpp"
#include "native/text_render.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

// Set in main only when BM_TEST_XSETTINGS_SCALE is given, and before gtk_init, so GTK sees the
// manager from its start. Tests that need it skip when it is null. main resets it after the run.
std::unique_ptr<testing::SettingsManager> g_settings;

// Returns 0 when BM_TEST_EXPECT_SCALE is unset, and atoi also gives 0 for text that is not a
// number. The first test turns 0 into a failure.
int expected_scale() {
  const char* text = std::getenv("BM_TEST_EXPECT_SCALE");
  return text != nullptr ? std::atoi(text) : 0;
}

// One backend shared by every test here. It is built on first use, which is inside a test and so
// after main has called gtk_init.
native::macos::PlatformNativeBackend& backend() {
  static native::macos::PlatformNativeBackend b;
  return b;
}

// Nothing here runs gtk_main, so windows only map and draw, and GDK only takes in settings
// changes, while this drains the pending events. It never blocks.
void pump() {
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
}

// Pumps GTK and then tries ready every 10 ms until it holds or the limit passes. One more pump and
// try after the deadline means a condition that turns true at the limit still passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pump();
    if (ready())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  pump();
  return ready();
}

// The region is in points; the decoded image that comes back is sized in pixels.
image::RgbaImage capture(const Region& r) {
  return testing::capture_image(backend(), r);
}

using testing::pixel;

// img starts with no pixels, and each pass appends one opaque pixel as four bytes R, G, B, A. So
// the vector ends at exactly w * h * 4 bytes.
image::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b) {
  image::RgbaImage img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i)
    img.pixels.insert(img.pixels.end(), {r, g, b, 255});
  return img;
}

// The first monitor of the default display; the next test checks that the backend also lists
// exactly one.
GdkMonitor* gdk_monitor() {
  return gdk_display_get_monitor(gdk_display_get_default(), 0);
}

// With scale 2 and a GDK logical geometry of 960 x 540, the backend must report bounds of 1920 x
// 1080 at the origin. That is the X screen's own size and the logical size times the scale.
TEST(NativeX11Scale, TheDisplayHasGtksScaleAndPixelBounds) {
  const int scale = expected_scale();
  ASSERT_GE(scale, 1) << "BM_TEST_EXPECT_SCALE is not set";
  ASSERT_EQ(gdk_monitor_get_scale_factor(gdk_monitor()), scale);
  GdkRectangle logical;
  gdk_monitor_get_geometry(gdk_monitor(), &logical);

  auto displays = backend().list_displays();
  ASSERT_TRUE(displays.ok()) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const DisplayInfo& d = displays->front();
  EXPECT_EQ(d.scale, scale);
  const auto [width, height] = testing::screen_size();
  EXPECT_EQ(d.bounds,
            (Region{0, 0, static_cast<double>(width), static_cast<double>(height), d.id}));
  EXPECT_EQ(d.bounds.width, logical.width * scale);
  EXPECT_EQ(d.bounds.height, logical.height * scale);
}

TEST(NativeX11Scale, CapturesScaleTimesTheRegionOfExactlyItsPixels) {
  const int s = expected_scale();
  // A picture of text at the pixels of the points (301, 207) to (301 + 240, 207 + 50), on a
  // green ground that shows any pixel taken from outside.
  const int x = 301, y = 207, w = 240, h = 50;
  // The green ground reaches 20 pixels past the picture on every side, so a capture that strays by
  // up to 20 pixels shows green.
  testing::PictureWindow ground(x * s - 20, y * s - 20, solid(w * s + 40, h * s + 40, 0, 160, 0));
  // The text is rendered at 11 * s pixels and wrapped to the picture's width in pixels, so it has
  // the same size in points at any scale.
  image::RgbaImage text =
      testing::render_lines({"缩放 scale", "两倍像素 twice the pixels"}, 11 * s, w * s).image;
  image::RgbaImage picture = solid(w * s, h * s, 255, 255, 255);
  // Copies the rendered text row by row into the white picture, clipped to the smaller width and
  // height, so text larger than the picture is cut off.
  for (std::uint32_t r = 0; r < std::min(text.height, picture.height); ++r)
    std::copy_n(&text.pixels[r * text.width * 4], std::min(text.width, picture.width) * 4,
                &picture.pixels[r * picture.width * 4]);
  // Alpha is forced to 255 so that the expected bytes can equal an opaque screen capture.
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4)
    picture.pixels[i] = 255;
  // One red pixel in each corner.
  for (auto [cx, cy] : {std::pair{0, 0}, {w * s - 1, 0}, {0, h * s - 1}, {w * s - 1, h * s - 1}}) {
    // Casts to size_t before multiplying so the byte offset is computed in the wider type.
    std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(cy) * picture.width + cx) * 4];
    p[0] = 220, p[1] = 0, p[2] = 0;
  }
  testing::PictureWindow window(x * s, y * s, picture);

  const Region region{x, y, w, h, std::nullopt};
  image::RgbaImage shot;
  // Retries until the window is drawn. Equal pixel vectors also require the size to be w*s x h*s,
  // and the message reports the size actually captured.
  ASSERT_TRUE(eventually([&] {
    shot = capture(region);
    return shot.pixels == picture.pixels;
  })) << shot.width
      << "x" << shot.height;
  EXPECT_EQ(shot.width, static_cast<std::uint32_t>(w * s));
  EXPECT_EQ(shot.height, static_cast<std::uint32_t>(h * s));

  // One point more on every side: a ring of s pixels of the ground.
  image::RgbaImage wider = capture(Region{x - 1.0, y - 1.0, w + 2.0, h + 2.0, std::nullopt});
  // For s = 2 the region is 242 x 52 points, so it must come back 484 pixels wide. Its rows s - 1
  // and height - s are the last ground row above the picture and the first one below it.
  ASSERT_EQ(wider.width, static_cast<std::uint32_t>((w + 2) * s));
  for (std::uint32_t i = 0; i < wider.width; ++i) {
    ASSERT_EQ(pixel(wider, i, s - 1), 0x00a000ffu) << i;
    ASSERT_EQ(pixel(wider, i, wider.height - s), 0x00a000ffu) << i;
  }
  // Pixel (s, s) is the picture's top-left red corner, one point in from the wider region's
  // origin. The second check is the bottom-right corner.
  EXPECT_EQ(pixel(wider, s, s), 0xdc0000ffu);
  EXPECT_EQ(pixel(wider, wider.width - s - 1, wider.height - s - 1), 0xdc0000ffu);
}

// Paints everything red, then a blue rectangle inset by one logical unit. At scale s this leaves a
// red frame s pixels wide. Returning TRUE ends the draw signal here.
gboolean draw_framed(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, 1, 1, w - 2, h - 2);
  cairo_fill(cr);
  return TRUE;
}

TEST(NativeX11Scale, AGtkWindowIsCapturedAtTheRectangleItDraws) {
  // What the page's selection does: a rectangle in GTK's logical units, drawn by GTK.
  const int s = expected_scale();
  const int x = 150, y = 90, w = 200, h = 120;
  // A popup window has no decorations, so its drawing area starts at the moved position.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw_framed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_widget_show_all(window);

  const Region region{x, y, w, h, std::nullopt};
  image::RgbaImage shot;
  // Accepts a capture only when it is w*s x h*s pixels, every pixel within s of an edge is red and
  // every other pixel is blue.
  auto framed = [&] {
    shot = capture(region);
    if (shot.width != static_cast<std::uint32_t>(w * s) ||
        shot.height != static_cast<std::uint32_t>(h * s))
      return false;
    for (std::uint32_t i = 0; i < shot.width; ++i) {
      for (std::uint32_t j = 0; j < shot.height; ++j) {
        const bool edge = i < static_cast<std::uint32_t>(s) || j < static_cast<std::uint32_t>(s) ||
                          i >= shot.width - s || j >= shot.height - s;
        if (pixel(shot, i, j) != (edge ? 0xff0000ffu : 0x0000ffffu))
          return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(eventually(framed)) << pixel(shot, 0, 0) << " " << pixel(shot, s, s);
  // The window is destroyed and events are pumped so that it is gone before the next test
  // captures.
  gtk_widget_destroy(window);
  pump();
}

TEST(NativeX11Scale, ThePointerGoesToThePixelsOfThePoint) {
  const int s = expected_scale();
  struct Case {
    double x, y;
  };
  // move_mouse takes points. The X pointer must land at the point times s, and GDK must report the
  // point itself. The cases are whole numbers, so the int casts lose nothing.
  for (Case c : {Case{10, 20}, Case{333, 271}, Case{0, 0}}) {
    ASSERT_TRUE(backend().move_mouse(c.x, c.y).ok());
    EXPECT_EQ(testing::pointer_position(),
              std::make_pair(static_cast<int>(c.x) * s, static_cast<int>(c.y) * s));
    // And GTK finds it at the point.
    int gx = -1, gy = -1;
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    gdk_device_get_position(pointer, nullptr, &gx, &gy);
    EXPECT_EQ(gx, static_cast<int>(c.x));
    EXPECT_EQ(gy, static_cast<int>(c.y));
  }
}

TEST(NativeX11Scale, TheWheelReachesTheWindowUnderThePoint) {
  const int s = expected_scale();
  // A window at the pixels of the points (600, 400) to (800, 550).
  testing::ScrollWindow window(600 * s, 400 * s, 200 * s, 150 * s, 10);
  ASSERT_TRUE(backend().move_mouse(700, 475).ok());
  // -10 lines is two presses at five lines a notch. They reach this window only if the pointer was
  // scaled into it.
  ASSERT_TRUE(backend().scroll_mouse(-10).ok());
  EXPECT_TRUE(eventually([&] { return window.presses() == 2; }));
}

// Moves the manager to scale 3. Without GDK_SCALE, GTK and the backend must both follow within 5
// s. With GDK_SCALE fixed, both must stay at the first scale, and 500 ms bounds the wait. The old
// scale is restored at the end for any test run after this one.
TEST(NativeX11Scale, FollowsTheSettingsManagerAsGtkDoes) {
  if (!g_settings)
    GTEST_SKIP() << "no settings manager in this run";
  const int before = expected_scale();
  const bool fixed = std::getenv("GDK_SCALE") != nullptr;
  g_settings->set_scale(3);
  // GTK reads the change from its events; a fixed GDK_SCALE keeps it where it was.
  const int want = fixed ? before : 3;
  EXPECT_TRUE(eventually([&] { return gdk_monitor_get_scale_factor(gdk_monitor()) == want; },
                         fixed ? 500ms : 5000ms));
  auto displays = backend().list_displays();
  ASSERT_TRUE(displays.ok());
  EXPECT_EQ(displays->front().scale, want);
  EXPECT_EQ(displays->front().scale, gdk_monitor_get_scale_factor(gdk_monitor()));

  g_settings->set_scale(before);
  EXPECT_TRUE(eventually([&] { return gdk_monitor_get_scale_factor(gdk_monitor()) == before; }));
  EXPECT_EQ(backend().list_displays()->front().scale, before);
}

}  // namespace
}  // namespace bm

// InitGoogleTest strips its flags first. The settings manager is created before gtk_init, as the
// existing comment says, and is reset after the tests so it ends before the process does.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The manager runs before GTK starts, as a desktop's does.
  if (const char* scale = std::getenv("BM_TEST_XSETTINGS_SCALE"))
    bm::g_settings = std::make_unique<bm::testing::SettingsManager>(std::atoi(scale));
  gtk_init(&argc, &argv);
  const int rc = RUN_ALL_TESTS();
  bm::g_settings.reset();
  return rc;
}
