#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bm::manifest {

// Who the application is, as reported at run time.
struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS; also names the per-user data directory
  std::string package_name;
  std::string authors;
  std::string description;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The one window declared here; everything not listed keeps the framework's default.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool title_bar_overlay = false;
  Rgba background;
};

// One allowed or denied entry of a scope: a key ("url" or "path") and its glob.
struct ScopeEntry {
  std::string key;
  std::string glob;
};

struct Scope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

// A framework or plug-in command, by its IPC name "plugin:{name}|{command}".
struct Grant {
  std::string command;
  Scope scope;  // empty when the command carries none
};

// The windows it applies to ("*" is any run of characters) and what they may call.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<Grant> grants;
};

struct Manifest {
  Identity identity;
  std::string frontend_dist;  // relative to the manifest
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
};

inline constexpr int kIconSize = 32;
// The default window icon: 32 x 32 pixels of 8-bit RGBA, rows top to bottom.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon();

// Draws the application icon at any size (RGBA, rows top to bottom); at 32 it is the default
// window icon.
std::vector<std::uint8_t> draw_icon(int size);

const Manifest& app_manifest();

}  // namespace bm::manifest
