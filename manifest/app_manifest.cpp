#include "manifest/app_manifest.hpp"

#include <initializer_list>

namespace bm::manifest {

namespace {

void add(std::vector<Grant>& out, const char* plugin, std::initializer_list<const char*> commands) {
  for (const char* c : commands)
    out.push_back(Grant{std::string("plugin:") + plugin + "|" + c, {}});
}

Capability default_capability() {
  Capability cap;
  cap.identifier = "default";
  cap.windows = {"demo", "main", "overlay", "overlay-*", "region-toolbar-*"};
  auto& g = cap.grants;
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
  g.push_back(Grant{"plugin:opener|open_url", {{{"url", "x-apple.systempreferences:*"}}, {}}});
  g.push_back(Grant{"plugin:opener|open_path", {{{"path", "$APPDATA/exports/*"}}, {}}});
  return cap;
}

Manifest make_manifest() {
  Manifest m;
  m.identity =
      Identity{"BrindleMoss", "1.1.0",       "app.brindlemoss.desktop",
               "brindlemoss", "BrindleMoss", "Local desktop app for scroll-based OCR export."};
  m.frontend_dist = "../dist/renderer";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "BrindleMoss";
  main.width = 1160;
  main.height = 760;
  main.min_width = 920;
  main.min_height = 620;
  main.title_bar_overlay = true;
  main.background = Rgba{245, 245, 245, 255};
  m.windows = {main};
  m.capabilities = {default_capability()};
  return m;
}

}  // namespace

const Manifest& app_manifest() {
  static const Manifest m = make_manifest();
  return m;
}

}  // namespace bm::manifest
