#pragma once

// What an application is made of, fixed at build time: identity, the windows created at start-up,
// the capability, the embedded page assets and the default window icon.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.hpp"

namespace bm::framework {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class TitleBarStyle { Visible, Overlay };

// One window with its web view. Sizes and positions are logical pixels; the URL is a path under
// the application's own scheme, with an optional query ("index.html?view=demo").
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  std::optional<double> width, height;          // inner size; defaults 800 × 600
  std::optional<double> min_width, min_height;  // minimum inner size
  std::optional<double> x, y;                   // outer position
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool visible = true;  // shown when created
  bool focus = true;    // takes the focus when shown
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Rgba> background_color;
};

// A list of allowed and denied entries, each a JSON object ({"url": "..."} or {"path": "..."}).
struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// One granted command, by its IPC name "plugin:{plugin}|{command}", with an optional scope.
struct Permission {
  std::string command;
  std::optional<Scope> scope;
};

// Applies to every window whose label matches one of `windows` ("*" stands for any run of
// characters).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<Permission> permissions;
};

// An image of 8-bit RGBA pixels, row by row.
struct Icon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the executable's package name
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS bundle identifier; names the application-data directory
  PackageInfo package;
  std::vector<WindowConfig> windows;  // created when the event loop starts
  std::vector<Capability> capabilities;
  const AssetTable* assets = nullptr;
  std::optional<Icon> default_window_icon;
  // The application's own URI scheme; pages load from "{scheme}://localhost/{path}".
  std::string scheme = "app";
  // The Content-Security-Policy of every page served: by default the application's own scheme
  // only, no inline or evaluated script, no network, no frames, no plug-ins.
  std::string content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; font-src 'self'; connect-src 'self'; media-src 'self'; "
      "frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // Events a page keeps for its first listener when they reach it before it listens (a notice
  // sent while it loads). Any other event that finds no listener in a window is not received.
  std::vector<std::string> kept_events;
};

}  // namespace bm::framework
