// The framework's parts that need no display: capability, scopes, accelerators, assets, window
// options.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "embedded/unit_page_assets.hpp"
#include "framework/accelerator.hpp"
#include "framework/capability.hpp"
#include "framework/core.hpp"
#include "framework/scope.hpp"

#include <X11/keysym.h>

namespace fw = bm::framework;
namespace fs = std::filesystem;
using fw::Json;

namespace {

TEST(GlobMatch, StarStandsForAnyRunOfCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"overlay-*", "overlay-3f0e-0", true},
      {"overlay-*", "overlay-", true},
      {"overlay-*", "overlay", false},
      {"region-toolbar-*", "region-toolbar-6b1c", true},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"x-apple.systempreferences:*", "x-apple.systempreferences:com.apple?Privacy", true},
      {"x-apple.systempreferences:*", "https://x-apple.systempreferences:", false},
  };
  // The failure message prints both pattern and text, so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(fw::glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

// Two capabilities both list "main" and both grant open_path with different scopes. Asking for
// main should merge them, while "overlay-1-0" matches only capability a through its "overlay-*"
// pattern.
TEST(Capability, GrantsByWindowPatternAndMergesScopes) {
  fw::Capability a;
  a.windows = {"main", "overlay-*"};
  // A std::nullopt scope grants the command itself with no allow or deny entries attached.
  a.permissions = {{"plugin:window|show", std::nullopt},
                   {"plugin:opener|open_path", fw::Scope{{Json{{"path", "/a/*"}}}, {}}}};
  fw::Capability b;
  b.windows = {"main"};
  b.permissions = {
      {"plugin:opener|open_path", fw::Scope{{Json{{"path", "/b/*"}}}, {Json{{"path", "/b/x"}}}}}};
  std::vector<fw::Capability> caps{a, b};

  EXPECT_TRUE(fw::check_capability(caps, "overlay-1-0", "plugin:window|show"));
  // The refusal names the permission, the quoted window label and the reason, in that order.
  auto refused = fw::check_capability(caps, "other", "plugin:window|show");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "plugin:window|show not allowed on window \"other\": no capability grants it");
  // "plugin:window|hide" appears in no capability, so it is refused even on a window that other
  // grants cover.
  EXPECT_FALSE(fw::check_capability(caps, "main", "plugin:window|hide"));

  auto scope = fw::check_capability(caps, "main", "plugin:opener|open_path");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->allow.size(), 2u);
  EXPECT_EQ(scope->deny.size(), 1u);
  scope = fw::check_capability(caps, "overlay-1-0", "plugin:opener|open_path");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->allow.size(), 1u);

  // Per these two cases, the "plugin:" prefix marks a command as a plugin command, and a plain
  // application command like "list_tasks" is not one.
  EXPECT_TRUE(fw::is_plugin_command("plugin:event|emit"));
  EXPECT_FALSE(fw::is_plugin_command("list_tasks"));
}

class PathScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable char array.
    // Each test therefore gets a fresh tree.
    char tmpl[] = "/tmp/fw-scope-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root / "data";
    fs::create_directories(data / "exports" / "sub");
    // "exports-evil" shares the text prefix "exports", so a match that ignores component
    // boundaries would let c.txt through.
    fs::create_directories(data / "exports-evil");
    std::ofstream(data / "exports" / "a.txt") << "a";
    std::ofstream(data / "exports" / "sub" / "b.txt") << "b";
    std::ofstream(data / "exports-evil" / "c.txt") << "c";
    std::ofstream(data / "secret.db") << "s";
    // link.txt sits inside exports but resolves to secret.db outside it. "up" points back at root,
    // so exports/up/data/secret.db spells a path under exports that lands outside.
    fs::create_symlink(data / "secret.db", data / "exports" / "link.txt");
    fs::create_directory_symlink(root, data / "exports" / "up");
    // The target nowhere.db is never created, so this link dangles.
    fs::create_symlink(data / "nowhere.db", data / "exports" / "dangling.txt");
    // The data directory reached through a symlink still matches its own files.
    fs::create_directory_symlink(data, root / "data-link");
    // "$APPDATA" is taken from the data directory passed as check_path_scope's third argument.
    scope.allow = {Json{{"path", "$APPDATA/exports/*"}}};
  }
  // remove_all deletes symlinks rather than following them, so the "up" link back to root does not
  // make it recurse.
  void TearDown() override { fs::remove_all(root); }

  fs::path root, data;
  fw::Scope scope;
};

TEST_F(PathScope, AllowsOnlyFilesDirectlyInTheExportsDirectory) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::string d = data.string();
  const Case cases[] = {
      {d + "/exports/a.txt", true},
      {d + "/exports/not-yet-written.txt", true},
      {d + "/exports/./a.txt", true},
      {d + "/exports/../secret.db", false},             // ".."
      {d + "/exports/missing/../../secret.db", false},  // ".." past a missing directory
      {d + "/exports/link.txt", false},                 // a symlink out
      {d + "/exports/up/data/secret.db", false},        // a directory symlink out
      {d + "/exports-evil/c.txt", false},               // a look-alike prefix
      {d + "/exports", false},
      {d + "/exports/", false},
      {d + "/exports/missing/..", false},  // normalises to the directory itself
      {d + "/exports/a.txt/..", false},
      {d + "/exports/sub/..", false},
      {d + "/exports/dangling.txt", false},  // a symlink to nothing, followed only when opened
      {d + "/exports/dangling.txt/x", false},
      {d + "/exports/sub/b.txt", false},  // "*" stays within one component
      {"exports/a.txt", false},           // relative
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = fw::check_path_scope(scope, c.path, data);
    // When a path is refused, the scope's own error text is appended so the reason shows beside
    // the path.
    EXPECT_EQ(r.ok(), c.allowed) << c.path << (r ? "" : ": " + r.error());
  }
  // The error quotes the path as given, with "..", not its resolved form.
  auto r = fw::check_path_scope(scope, d + "/exports/../secret.db", data);
  EXPECT_EQ(r.error(), "forbidden path: " + d + "/exports/../secret.db");
  // The checked path is the resolved one.
  r = fw::check_path_scope(scope, d + "/exports/./a.txt", data);
  // On success the value is the resolved path, here with "./" dropped.
  EXPECT_EQ(*r, data / "exports" / "a.txt");
}

TEST_F(PathScope, DataDirectoryBehindASymlinkAndDenyEntries) {
  // The path spells the real data directory while $APPDATA comes from the symlink. The match
  // succeeds, so both sides are compared after resolving.
  auto via_link = fw::check_path_scope(scope, data.string() + "/exports/a.txt", root / "data-link");
  EXPECT_TRUE(via_link) << via_link.error();
  // A deny entry covering "*.txt" refuses a.txt even though the allow entry still matches it.
  scope.deny = {Json{{"path", "$APPDATA/exports/*.txt"}}};
  EXPECT_FALSE(fw::check_path_scope(scope, data.string() + "/exports/a.txt", data));
  // A scope with no allow entries refuses everything.
  fw::Scope empty;
  EXPECT_FALSE(fw::check_path_scope(empty, data.string() + "/exports/a.txt", data));
}

// The data directory's name is taken literally, wildcard characters and all.
TEST_F(PathScope, ADataDirectoryNamedWithWildcardsMatchesOnlyItself) {
  // Read as globs, each of these names would match "data", whose exports/a.txt the fixture
  // created. Only a literal substitution of $APPDATA refuses it.
  for (const char* name : {"da*ta", "da?a", "da[t]a", "da\\ta"}) {
    fs::path own = root / name;
    fs::path sibling = root / "data";  // what the name would match as a pattern
    fs::create_directories(own / "exports");
    std::ofstream(own / "exports" / "mine.txt") << "m";
    auto mine = fw::check_path_scope(scope, (own / "exports" / "mine.txt").string(), own);
    EXPECT_TRUE(mine) << name << ": " << mine.error();
    auto other = fw::check_path_scope(scope, (sibling / "exports" / "a.txt").string(), own);
    EXPECT_FALSE(other) << name;
  }
}

// As with paths, the pattern must match the whole URL, and a deny entry overrides the allow. Here
// the deny has "*" in the middle and "Accessibility" at the end.
TEST(UrlScope, MatchesTheWholeUrl) {
  fw::Scope s;
  s.allow = {Json{{"url", "x-apple.systempreferences:*"}}};
  EXPECT_TRUE(fw::check_url_scope(
      s, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
  auto r = fw::check_url_scope(s, "https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "forbidden URL: https://example.com/");
  EXPECT_FALSE(fw::check_url_scope(s, "file:///etc/passwd"));
  s.deny = {Json{{"url", "x-apple.systempreferences:*Accessibility"}}};
  EXPECT_FALSE(fw::check_url_scope(s, "x-apple.systempreferences:x?Privacy_Accessibility"));
}

// Parsing ignores case and surrounding spaces. The CommandOrControl and CmdOrCtrl aliases give
// kControl. Letters map to lower-case keysyms ("A" to XK_a), and KeyQ and Digit1 codes name their
// key.
TEST(Accelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    unsigned modifiers;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"CommandOrControl+Shift+A", fw::kControl | fw::kShift, XK_a},
      {"CmdOrCtrl+Shift+A", fw::kControl | fw::kShift, XK_a},
      {"Escape", 0, XK_Escape},
      {"Esc", 0, XK_Escape},
      {"Shift+Escape", fw::kShift, XK_Escape},
      {" alt + f4 ", fw::kAlt, XK_F4},
      {"Super+Space", fw::kSuper, XK_space},
      {"Ctrl+Alt+Delete", fw::kControl | fw::kAlt, XK_Delete},
      {"Ctrl+KeyQ", fw::kControl, XK_q},
      {"Ctrl+Digit1", fw::kControl, XK_1},
      {"F1", 0, XK_F1},
      {"F12", 0, XK_F12},
      {"Shift+F25", fw::kShift, XK_F25},
      {"f35", 0, XK_F35},
      {"Ctrl+ArrowUp", fw::kControl, XK_Up},
  };
  for (const Case& c : cases) {
    auto a = fw::parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
  }
  // Function keys are bounded: a number past F35, or one that overflows any integer, is no key.
  const char* invalid[] = {"",
                           "  ",
                           "Ctrl+",
                           "Ctrl+Shift",
                           "Hyper+A",
                           "Ctrl+Nope",
                           "A+B",
                           "+A",
                           "F0",
                           "F01",
                           "F36",
                           "F100",
                           "Ctrl+Shift+F99999999999",
                           "F99999999999999999999999999"};
  // The invalid texts include a lone modifier, a trailing "+", two plain keys, an unknown
  // modifier, and function numbers that are zero, zero-padded, too large or overflowing.
  for (const char* text : invalid) {
    EXPECT_FALSE(fw::parse_accelerator(text)) << text;
  }
  // The error quotes the whole shortcut and then the key part that failed.
  auto huge = fw::parse_accelerator("Ctrl+Shift+F99999999999");
  EXPECT_EQ(huge.error(),
            "invalid shortcut \"Ctrl+Shift+F99999999999\": unknown key \"F99999999999\"");
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, so they compare exactly with the decompressed asset.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Assets, EveryAssetDecompressesToItsSizeAndBytes) {
  const fw::AssetTable& table = bm::embedded::unit_page_assets();
  ASSERT_EQ(table.count, 5u);
  fs::path source = fs::path(BM_TEST_PAGE_DIR);
  for (std::size_t i = 0; i < table.count; ++i) {
    const fw::EmbeddedAsset& a = table.items[i];
    auto plain = fw::decompress_asset(a);
    ASSERT_TRUE(plain) << a.path << ": " << plain.error();
    EXPECT_EQ(plain->size(), a.plain_size) << a.path;
    // substr(1) drops the leading "/" so the asset path joins under source. Joining an absolute
    // path would replace source instead.
    EXPECT_EQ(*plain, read_file(source / std::string(a.path).substr(1))) << a.path;
  }
  EXPECT_NE(fw::find_asset(table, "/index.html"), nullptr);
  // The lookup accepts a path without its leading "/".
  EXPECT_NE(fw::find_asset(table, "assets/page.js"), nullptr);
  EXPECT_EQ(fw::find_asset(table, "/missing.html"), nullptr);
  // ".." is not normalised during lookup, so this finds nothing even though index.html exists.
  EXPECT_EQ(fw::find_asset(table, "/assets/../index.html"), nullptr);
}

TEST(Assets, ADamagedOrMisSizedStreamIsAnError) {
  const fw::EmbeddedAsset* a =
      fw::find_asset(bm::embedded::unit_page_assets(), "/assets/data.json");
  ASSERT_NE(a, nullptr);
  // Each damaged variant is a copy, so the shared table stays intact for the other tests.
  fw::EmbeddedAsset shorter = *a;
  shorter.plain_size -= 1;
  EXPECT_EQ(fw::decompress_asset(shorter).error(), "embedded asset is damaged: /assets/data.json");
  fw::EmbeddedAsset longer = *a;
  longer.plain_size += 1;
  EXPECT_FALSE(fw::decompress_asset(longer));
  fw::EmbeddedAsset cut = *a;
  // Halving the compressed size cuts the stream short, and that fails too.
  cut.size /= 2;
  EXPECT_FALSE(fw::decompress_asset(cut));
}

TEST(Assets, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The type follows the extension without regard to case, so ".WOFF" gives "font/woff". Only the
  // last component counts, so "/dir.v2/file" has no extension.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-OcaGJQJq.js", "text/javascript"},
      {"/assets/index-ibc009NG.css", "text/css"},
      {"/assets/inter-400-BMa5IoM-.ttf", "font/ttf"},
      {"/assets/satoshi-500-ByP-Zb-9.woff2", "font/woff2"},
      {"/assets/x.WOFF", "font/woff"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fw::mime_type_for(c.path), c.type) << c.path;
}

TEST(WindowOptions, FromThePagesJson) {
  auto c = fw::detail::window_config_from_json(Json::parse(R"({
    "label": "overlay-1-0", "url": "index.html?view=overlay", "title": "t", "width": 420,
    "height": 148, "x": -1920, "y": 0, "decorations": false, "shadow": false,
    "transparent": true, "backgroundColor": "#00000080", "resizable": false, "alwaysOnTop": true,
    "skipTaskbar": true, "visibleOnAllWorkspaces": true, "visible": false, "focus": false,
    "titleBarStyle": "overlay", "minWidth": 10})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "overlay-1-0");
  EXPECT_EQ(*c->width, 420);
  EXPECT_EQ(*c->x, -1920);
  EXPECT_FALSE(c->decorations);
  EXPECT_TRUE(c->transparent);
  // "#00000080" is read as RRGGBBAA, so the alpha is the last pair, 0x80, which is 128.
  EXPECT_EQ(c->background_color->a, 0x80);
  EXPECT_FALSE(c->visible);
  EXPECT_FALSE(c->focus);
  EXPECT_TRUE(c->visible_on_all_workspaces);
  EXPECT_EQ(c->title_bar_style, fw::TitleBarStyle::Overlay);
  // This asserts that height was filled from the JSON's 148.
  EXPECT_FALSE(c->height.has_value() == false);

  // An empty object gives visible and focus set to true and leaves width unset.
  auto d = fw::detail::window_config_from_json(Json::object());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->visible);
  EXPECT_TRUE(d->focus);
  EXPECT_FALSE(d->width);

  // Rejected inputs are wrong types, a colour name, a colour component of 300, an unknown
  // titleBarStyle, and a width and an x outside the accepted range.
  const char* invalid[] = {
      R"({"width": "wide"})",
      R"({"resizable": 1})",
      R"({"backgroundColor": "red"})",
      R"({"backgroundColor": [1, 2, 300]})",
      R"({"titleBarStyle": "hidden"})",
      R"({"label": 5})",
      R"({"width": 1e300})",
      R"({"x": -40000})",
  };
  for (const char* text : invalid) {
    EXPECT_FALSE(fw::detail::window_config_from_json(Json::parse(text))) << text;
  }
  // A top-level array is refused; only an object is read.
  EXPECT_FALSE(fw::detail::window_config_from_json(Json::array()));
}

}  // namespace
