/*
 * Pins the values app_context builds from the manifest: identity, the one main window, the window
 * icon, the kept events, and the capability's permissions and scopes. The capability test counts
 * commands per plugin by cutting each command between the plugin: prefix and the bar, so any
 * change in the granted commands shows up as a changed count. The icon test reads the icon files
 * under BM_MANIFEST_DIR and decodes the 32-pixel PNG. It then requires the decoded pixels to equal
 * default_window_icon's RGBA bytes, and requires the two larger PNGs to equal draw_icon's output
 * at their sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "image/png.hpp"
#include "manifest/app_manifest.hpp"

namespace bm::manifest {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Reads the whole file as raw bytes; a missing file yields an empty vector, which the icon
  // checks count as a failure.
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Manifest, IdentityAndMainWindow) {
  const auto c = app_context();
  EXPECT_EQ(c.product_name, "BrindleMoss");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_EQ(c.package.name, "BrindleMoss");
  EXPECT_EQ(c.package.version, "1.1.0");
  EXPECT_EQ(c.package.authors, "BrindleMoss");
  EXPECT_EQ(c.package.description, "Local desktop app for scroll-based OCR export.");
  EXPECT_EQ(c.package.crate_name, "brindlemoss");
  EXPECT_EQ(std::string(kFrontendDist), "../dist/renderer");

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "BrindleMoss");
  EXPECT_EQ(w.width, 1160);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 920);
  EXPECT_EQ(w.min_height, 620);
  EXPECT_EQ(w.title_bar_style, framework::TitleBarStyle::Overlay);
  ASSERT_TRUE(w.background_color.has_value());
  EXPECT_EQ(w.background_color->r, 245);
  EXPECT_EQ(w.background_color->g, 245);
  EXPECT_EQ(w.background_color->b, 245);
  EXPECT_EQ(w.background_color->a, 255);
  // Everything else keeps the defaults of an ordinary window.
  framework::WindowConfig plain;
  // Neither x nor y may be set. The other flags are compared with a default-constructed
  // WindowConfig, so these checks follow any change to the defaults.
  EXPECT_FALSE(w.x || w.y);
  EXPECT_EQ(w.decorations, plain.decorations);
  EXPECT_EQ(w.resizable, plain.resizable);
  EXPECT_EQ(w.transparent, plain.transparent);
  EXPECT_EQ(w.always_on_top, plain.always_on_top);
  EXPECT_EQ(w.visible, plain.visible);

  ASSERT_TRUE(c.default_window_icon.has_value());
  EXPECT_EQ(c.default_window_icon->width, 32);
  EXPECT_EQ(c.default_window_icon->height, 32);
  // 4096 bytes is 32 × 32 pixels at 4 RGBA bytes each.
  EXPECT_EQ(c.default_window_icon->rgba.size(), 4096u);
  // Only the activity log's lines wait for a page that does not listen yet.
  EXPECT_EQ(c.kept_events, std::vector<std::string>{"app:log"});
}

TEST(Manifest, CapabilityGrants107DistinctCommandsToFivePatterns) {
  const auto caps = app_context().capabilities;
  ASSERT_EQ(caps.size(), 1u);
  const auto& cap = caps[0];
  EXPECT_EQ(cap.windows,
            (std::vector<std::string>{"demo", "main", "overlay", "overlay-*", "region-toolbar-*"}));
  EXPECT_EQ(cap.permissions.size(), 107u);
  std::set<std::string> names;
  std::map<std::string, int> per_plugin;
  for (const auto& p : cap.permissions) {
    names.insert(p.command);
    // rfind from position 0 can only match at the start, so this acts as a starts-with test.
    ASSERT_EQ(p.command.rfind("plugin:", 0), 0u) << p.command;
    auto bar = p.command.find('|');
    ASSERT_NE(bar, std::string::npos) << p.command;
    // 7 is the length of "plugin:", so the substring runs from there to the bar; for
    // plugin:window|show it is window.
    ++per_plugin[p.command.substr(7, bar - 7)];
  }
  // A set as large as the list proves that no command appears twice.
  EXPECT_EQ(names.size(), 107u);
  // The counts add up to the 107 checked above: 8+4+5+22+8+1+12+7+35+1+2+2.
  std::map<std::string, int> expected{{"app", 8},
                                      {"event", 4},
                                      {"image", 5},
                                      {"menu", 22},
                                      {"path", 8},
                                      {"resources", 1},
                                      {"tray", 12},
                                      {"webview", 7},
                                      {"window", 35},
                                      {"clipboard-manager", 1},
                                      {"global-shortcut", 2},
                                      {"opener", 2}};
  EXPECT_EQ(per_plugin, expected);
  // What the page needs beyond the defaults; nothing more of the three plug-ins.
  for (const char* c :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|close",
        "plugin:window|set_focus", "plugin:window|set_position", "plugin:window|set_size",
        "plugin:window|set_ignore_cursor_events", "plugin:webview|create_webview_window",
        "plugin:webview|webview_show", "plugin:webview|webview_close",
        "plugin:global-shortcut|register", "plugin:global-shortcut|unregister",
        "plugin:clipboard-manager|write_text", "plugin:opener|open_url", "plugin:opener|open_path"})
    EXPECT_TRUE(names.count(c)) << c;
  // The read and reveal commands of the same plugins must stay out, which matches the refusals
  // expected in the capability test.
  for (const char* c : {"plugin:clipboard-manager|read_text",
                        "plugin:global-shortcut|is_registered", "plugin:opener|reveal_item_in_dir"})
    EXPECT_FALSE(names.count(c)) << c;
}

TEST(Manifest, OnlyTheOpenerCarriesScopes) {
  for (const auto& p : app_context().capabilities[0].permissions) {
    if (p.command == "plugin:opener|open_url") {
      ASSERT_TRUE(p.scope.has_value());
      // Dumping through nlohmann::json compares the allow list as exact JSON text, trailing
      // wildcard included.
      EXPECT_EQ(nlohmann::json(p.scope->allow).dump(),
                R"([{"url":"x-apple.systempreferences:*"}])");
      EXPECT_TRUE(p.scope->deny.empty());
    } else if (p.command == "plugin:opener|open_path") {
      ASSERT_TRUE(p.scope.has_value());
      EXPECT_EQ(nlohmann::json(p.scope->allow).dump(), R"([{"path":"$APPDATA/exports/*"}])");
      EXPECT_TRUE(p.scope->deny.empty());
    } else {
      EXPECT_FALSE(p.scope.has_value()) << p.command;
    }
  }
}

TEST(Manifest, BundleIconsExistAndTheSmallestIsTheWindowIcon) {
  const auto icons = bundle_icons();
  EXPECT_EQ(
      std::vector<std::string>(icons.begin(), icons.end()),
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  // Every listed icon file must exist under BM_MANIFEST_DIR and be non-empty.
  for (const char* icon : icons)
    EXPECT_FALSE(read_file(std::string(BM_MANIFEST_DIR) + "/" + icon).empty()) << icon;

  const auto& pixels = default_window_icon();
  EXPECT_EQ(pixels.size(), 4096u);
  auto png = read_file(std::string(BM_MANIFEST_DIR) + "/icons/32x32.png");
  auto decoded = image::decode_png(png);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_EQ(decoded->height, 32u);
  // Byte-for-byte equality ties the window icon's embedded pixels to the 32x32 file on disk.
  EXPECT_TRUE(
      std::equal(pixels.begin(), pixels.end(), decoded->pixels.begin(), decoded->pixels.end()));
  // Opaque inside, clear at the corner.
  EXPECT_EQ(pixels[(16 * 32 + 4) * 4 + 3], 255);
  EXPECT_EQ(pixels[3], 0);

  // The @2x file holds the 256-pixel drawing; each file must equal what draw_icon renders at that
  // size.
  for (int size : {128, 256}) {
    auto big = image::decode_png(read_file(std::string(BM_MANIFEST_DIR) + "/icons/" +
                                           (size == 128 ? "128x128.png" : "128x128@2x.png")));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->width, static_cast<std::uint32_t>(size));
    EXPECT_EQ(big->pixels, draw_icon(size));
  }
}

}  // namespace
}  // namespace bm::manifest
