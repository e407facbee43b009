#include "manifest/app_manifest.hpp"

namespace bm::manifest {

namespace {

// The icon on a grid of 64 x 64 units: a moss-green rounded square holding three light text
// rows of different lengths. Each pixel is sampled 4 x 4 times for smooth edges.
constexpr int kGrid = 64;
constexpr int kSub = 4;

struct Sample {
  bool inside = false;
  bool row = false;
};

// p is a position in 1/(size*kSub) of the grid, scaled so that the grid spans 0..kGrid*scale.
constexpr Sample sample_at(long long px, long long py, long long scale) {
  const long long lo = 2 * scale, hi = (kGrid - 2) * scale, r = 14 * scale;
  Sample s;
  if (px < lo || px >= hi || py < lo || py >= hi)
    return s;
  long long cx = px < lo + r ? lo + r : (px >= hi - r ? hi - r : px);
  long long cy = py < lo + r ? lo + r : (py >= hi - r ? hi - r : py);
  long long dx = px - cx, dy = py - cy;
  s.inside = dx * dx + dy * dy <= r * r;
  if (!s.inside)
    return s;
  struct Bar {
    int x0, x1, y0, y1;
  };
  constexpr Bar bars[] = {{14, 50, 16, 24}, {14, 42, 28, 36}, {14, 46, 40, 48}};
  for (const auto& b : bars) {
    if (px >= b.x0 * scale && px < b.x1 * scale && py >= b.y0 * scale && py < b.y1 * scale)
      s.row = true;
  }
  return s;
}

template <class Put>
constexpr void paint(int size, Put put) {
  // Sub-sample centres in units of 1 / (2 * size * kSub) of the grid.
  const long long scale = 2LL * size * kSub;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0, row = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          long long px = (2LL * (x * kSub + sx) + 1) * kGrid;
          long long py = (2LL * (y * kSub + sy) + 1) * kGrid;
          Sample s = sample_at(px, py, scale);
          inside += s.inside;
          row += s.row;
        }
      }
      const int n = kSub * kSub;
      // Moss green ground (#4E7A4A), rows in a pale cream (#F2F0E6).
      int ground = inside - row;
      int r = (ground * 0x4E + row * 0xF2) / (inside ? inside : 1);
      int g = (ground * 0x7A + row * 0xF0) / (inside ? inside : 1);
      int b = (ground * 0x4A + row * 0xE6) / (inside ? inside : 1);
      int a = (inside * 255 + n / 2) / n;
      put(x, y, r, g, b, a);
    }
  }
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_default_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> out{};
  paint(kIconSize, [&](int x, int y, int r, int g, int b, int a) {
    auto* p = &out[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
    p[3] = static_cast<std::uint8_t>(a);
  });
  return out;
}

// Computed by the compiler, so the pixels sit in the executable as they are.
constexpr auto kDefaultIcon = make_default_icon();

}  // namespace

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() {
  return kDefaultIcon;
}

std::vector<std::uint8_t> draw_icon(int size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  paint(size, [&](int x, int y, int r, int g, int b, int a) {
    auto* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
    p[3] = static_cast<std::uint8_t>(a);
  });
  return out;
}

}  // namespace bm::manifest
