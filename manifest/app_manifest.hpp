#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "framework/context.hpp"

namespace bm::manifest {

inline constexpr int kIconSize = 32;

// The default window icon: 32 x 32 pixels of 8-bit RGBA, rows top to bottom.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon();

// Draws the application icon at any size (RGBA, rows top to bottom); at 32 it is the default
// window icon.
std::vector<std::uint8_t> draw_icon(int size);

// The built page directory, relative to the manifest, and the bundle icons, in order.
inline constexpr const char* kFrontendDist = "../dist/renderer";
std::vector<const char*> bundle_icons();

// Everything the framework needs to make the application: identity, the window "main", the
// capability, the default window icon and the embedded page.
framework::Context app_context();

}  // namespace bm::manifest
