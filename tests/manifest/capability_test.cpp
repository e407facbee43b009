/*
 * Checks the single capability from app_context against window labels, commands, URLs and paths.
 * Each test asks framework::check_capability whether a window label may call a command. The opener
 * tests take the Scope that check returns and run candidate URLs or paths through check_url_scope
 * and check_path_scope. caps() keeps the manifest capabilities in a function-local static, so
 * every test queries the same vector. The path test builds a throwaway directory tree, including a
 * symlink that leads out of the exports folder, and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/capability.hpp"
#include "framework/scope.hpp"
#include "manifest/app_manifest.hpp"

namespace bm::manifest {
namespace {

namespace fs = std::filesystem;

const std::vector<framework::Capability>& caps() {
  // Copied on the first call only; the returned reference stays valid for the whole test run
  // because the static lives until exit.
  static const auto c = app_context().capabilities;
  return c;
}

framework::Scope scope_of(const std::string& command) {
  auto s = framework::check_capability(caps(), "main", command);
  EXPECT_TRUE(s.ok()) << command;
  // On refusal the failure is recorded but a default Scope is still returned, so the caller's
  // later checks run against an empty scope instead of dereferencing a failed result.
  return s.ok() ? *s : framework::Scope{};
}

TEST(Capability, WindowLabelsByPattern) {
  const std::string session = "3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c";
  struct Case {
    std::string label;
    bool granted;
  };
  // Each label is tried with five granted commands, and the expected result follows the five
  // window patterns: exact names, plus overlay- and region-toolbar- with something after the dash.
  // Bare prefixes, near misses such as overlayx or demo-1, wrong case and the empty label are
  // expected to be refused.
  const std::vector<Case> cases = {
      {"main", true},
      {"demo", true},
      {"overlay", true},
      {"overlay-" + session + "-0", true},
      {"overlay-" + session + "-12", true},
      {"region-toolbar-" + session, true},
      {"other", false},
      {"main2", false},
      {"demo-1", false},
      {"overlayx", false},
      {"region-toolbar", false},
      {"Main", false},
      {"", false},
  };
  for (const auto& c : cases) {
    for (const char* command :
         {"plugin:window|show", "plugin:event|listen", "plugin:webview|create_webview_window",
          "plugin:clipboard-manager|write_text", "plugin:global-shortcut|register"}) {
      EXPECT_EQ(framework::check_capability(caps(), c.label, command).ok(), c.granted)
          << c.label << " " << command;
    }
  }
}

TEST(Capability, UngrantedCommandsAreRefusedEverywhere) {
  for (const char* label : {"main", "overlay", "region-toolbar-x"}) {
    for (const char* command :
         {"plugin:clipboard-manager|read_text", "plugin:global-shortcut|is_registered",
          "plugin:opener|reveal_item_in_dir", "plugin:window|set_title", "plugin:fs|read_file"}) {
      auto r = framework::check_capability(caps(), label, command);
      EXPECT_FALSE(r.ok()) << label << " " << command;
      if (!r.ok()) {
        // A refusal must also carry a reason, not an empty error text.
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

TEST(Capability, TheApplicationsOwnCommandsAreNotGoverned) {
  // Commands without the plugin: prefix belong to the application itself and fall outside the
  // capability check.
  for (const char* command : {"get_task", "start_capture", "native_backend_ping"})
    EXPECT_FALSE(framework::is_plugin_command(command)) << command;
  EXPECT_TRUE(framework::is_plugin_command("plugin:window|show"));
}

TEST(Capability, OpenerUrlsOnlyOfTheSystemSettingsScheme) {
  auto scope = scope_of("plugin:opener|open_url");
  EXPECT_TRUE(
      framework::check_url_scope(
          scope, "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture")
          .ok());
  // The scheme that is one letter short must fail as well, so the test expects the scheme to be
  // matched in full and not as a loose prefix.
  for (const char* url : {"https://example.com/", "file:///etc/passwd",
                          "x-apple.systempreference:x", "mailto:someone@example.com"})
    EXPECT_FALSE(framework::check_url_scope(scope, url).ok()) << url;
}

TEST(Capability, OpenerPathsOnlyInsideTheExportsDirectory) {
  // The process id keeps parallel test processes apart, and remove_all clears whatever an aborted
  // earlier run left behind.
  fs::path appdata = fs::temp_directory_path() / ("bm-capability-" + std::to_string(::getpid()));
  fs::remove_all(appdata);
  fs::create_directories(appdata / "exports");
  // exports-old begins with the same characters as exports, so its refusal below requires whole
  // path components to be compared, not string prefixes.
  fs::create_directories(appdata / "exports-old");
  std::ofstream(appdata / "exports" / "chat.txt") << "x";
  std::ofstream(appdata / "brindlemoss.db") << "x";
  // link.md lies inside exports by name but points at the database outside it; because the test
  // expects it refused, the scope has to be judged on the link's target.
  fs::create_symlink(appdata / "brindlemoss.db", appdata / "exports" / "link.md");

  auto scope = scope_of("plugin:opener|open_path");
  EXPECT_TRUE(
      framework::check_path_scope(scope, (appdata / "exports" / "chat.txt").string(), appdata)
          .ok());
  // Refused cases: a file beside exports, a .. step that starts inside exports and climbs out, the
  // look-alike sibling folder, the symlink, and an absolute system path.
  for (const fs::path& p :
       {appdata / "brindlemoss.db", appdata / "exports" / ".." / "brindlemoss.db",
        appdata / "exports-old" / "chat.txt", appdata / "exports" / "link.md",
        fs::path("/etc/passwd")})
    EXPECT_FALSE(framework::check_path_scope(scope, p.string(), appdata).ok()) << p;
  fs::remove_all(appdata);
}

}  // namespace
}  // namespace bm::manifest
