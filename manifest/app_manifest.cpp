/*
 * Builds the framework context the application is made from: its name, version and package
 * details, the single "main" window, one capability, the events kept for late listeners, the
 * default window icon and, when BM_PAGE_ASSETS is defined, the embedded page files. The capability
 * comes from default_capability, which expands each plug-in's command names into scope-less
 * "plugin:NAME|COMMAND" permissions through add, then appends the two opener commands with scopes.
 * app_context builds a fresh context on every call, and bundle_icons returns a fixed list.
 */
#include "manifest/app_manifest.hpp"

#include <initializer_list>
#include <string>

#ifdef BM_PAGE_ASSETS
#include "embedded/page_assets.hpp"
#endif

namespace bm::manifest {

namespace {

using framework::Capability;
using framework::Permission;
using framework::Scope;

// Every command becomes one unscoped permission named "plugin:" + plugin + "|" + command; add(g,
// "event", {"emit"}) gives "plugin:event|emit".
void add(std::vector<Permission>& out, const char* plugin,
         std::initializer_list<const char*> commands) {
  for (const char* c : commands)
    out.push_back(Permission{std::string("plugin:") + plugin + "|" + c, std::nullopt});
}

Capability default_capability() {
  Capability cap;
  cap.identifier = "default";
  // Window labels the capability names; of these, only "main" is created in app_context below.
  cap.windows = {"demo", "main", "overlay", "overlay-*", "region-toolbar-*"};
  auto& g = cap.permissions;
  add(g, "app",
      {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
       "supports_multiple_windows", "version", "framework_version"});
  add(g, "event", {"emit", "emit_to", "listen", "unlisten"});
  add(g, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  add(g, "menu",
      {"append",
       "create_default",
       "get",
       "insert",
       "is_checked",
       "is_enabled",
       "items",
       "new",
       "popup",
       "prepend",
       "remove",
       "remove_at",
       "set_accelerator",
       "set_as_app_menu",
       "set_as_help_menu_for_nsapp",
       "set_as_window_menu",
       "set_as_windows_menu_for_nsapp",
       "set_checked",
       "set_enabled",
       "set_icon",
       "set_text",
       "text"});
  add(g, "path",
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
       "resolve_directory"});
  add(g, "resources", {"close"});
  add(g, "tray",
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
       "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
       "set_title", "set_tooltip", "set_visible"});
  add(g, "webview",
      {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_close",
       "webview_position", "webview_show", "webview_size"});
  add(g, "window",
      {"activity_name",
       "available_monitors",
       "close",
       "current_monitor",
       "cursor_position",
       "get_all_windows",
       "hide",
       "inner_position",
       "inner_size",
       "internal_toggle_maximize",
       "is_always_on_top",
       "is_closable",
       "is_decorated",
       "is_enabled",
       "is_focused",
       "is_fullscreen",
       "is_maximizable",
       "is_maximized",
       "is_minimizable",
       "is_minimized",
       "is_resizable",
       "is_visible",
       "monitor_from_point",
       "outer_position",
       "outer_size",
       "primary_monitor",
       "scale_factor",
       "scene_identifier",
       "set_focus",
       "set_ignore_cursor_events",
       "set_position",
       "set_size",
       "show",
       "theme",
       "title"});
  add(g, "clipboard-manager", {"write_text"});
  add(g, "global-shortcut", {"register", "unregister"});
  // Unlike every permission added above, the opener commands carry a scope, each holding a single
  // allowed pattern: one for urls, one for paths.
  g.push_back(Permission{"plugin:opener|open_url",
                         Scope{{nlohmann::json{{"url", "x-apple.systempreferences:*"}}}, {}}});
  g.push_back(Permission{"plugin:opener|open_path",
                         Scope{{nlohmann::json{{"path", "$APPDATA/exports/*"}}}, {}}});
  return cap;
}

}  // namespace

// Paths of the bundle icons, smallest first, then the platform icon files.
std::vector<const char*> bundle_icons() {
  return {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
          "icons/icon.ico"};
}

framework::Context app_context() {
  framework::Context c;
  c.product_name = "BrindleMoss";
  c.version = "1.1.0";
  c.identifier = "app.brindlemoss.desktop";
  c.package =
      framework::PackageInfo{"BrindleMoss", "1.1.0", "BrindleMoss",
                             "Local desktop app for scroll-based OCR export.", "brindlemoss"};
  framework::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "BrindleMoss";
  main.width = 1160;
  // The minimum size sits below the opening size, so the window opens at 1160 x 760 and can shrink
  // to 920 x 620.
  main.height = 760;
  main.min_width = 920;
  main.min_height = 620;
  main.title_bar_style = framework::TitleBarStyle::Overlay;
  main.background_color = framework::Rgba{245, 245, 245, 255};
  c.windows = {main};
  c.capabilities = {default_capability()};
  // The recovery notice is sent while the main window's page loads; other early events (a menu
  // click before the page listens) are not received.
  c.kept_events = {"app:log"};
  const auto& icon = default_window_icon();
  // The 32 x 32 RGBA pixels (4096 bytes) are copied into the icon, with kIconSize as both width
  // and height.
  c.default_window_icon = framework::Icon{{icon.begin(), icon.end()}, kIconSize, kIconSize};
#ifdef BM_PAGE_ASSETS
  // Without BM_PAGE_ASSETS the context's assets field stays as default-constructed.
  c.assets = &embedded::page_assets();
#endif
  return c;
}

}  // namespace bm::manifest
