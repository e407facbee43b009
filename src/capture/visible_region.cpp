/*
 * Clips a region given in points to the parts of it that lie on the displays. Each display's pixel
 * bounds are turned into points, and the region is intersected with each one. The result is the
 * bounding box of all overlaps, so a gap between two displays inside it stays included.
 */
#include "capture/visible_region.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace bm::capture {

namespace {

struct Box {
  double x0, y0, x1, y1;
  bool empty() const { return !(x1 > x0 && y1 > y0); }
};

// A display's bounds in points: DisplayInfo.bounds is in pixels.
Box points_of(const DisplayInfo& d) {
  // A non-finite or non-positive scale counts as 1, so the division never gives inf or NaN.
  // Example: x=2880 and width=2880 at scale 2 span 1440 to 2880 points.
  const double scale = std::isfinite(d.scale) && d.scale > 0 ? d.scale : 1.0;
  const Region& b = d.bounds;
  return Box{b.x / scale, b.y / scale, (b.x + b.width) / scale, (b.y + b.height) / scale};
}

}  // namespace

Result<Region> visible_region(const Region& region, const std::vector<DisplayInfo>& displays) {
  const Box want{region.x, region.y, region.x + region.width, region.y + region.height};
  const bool finite = std::isfinite(want.x0) && std::isfinite(want.y0) && std::isfinite(want.x1) &&
                      std::isfinite(want.y1);
  // NaN or infinite coordinates and a zero or negative size are reported the same way as a region
  // off every display.
  if (!finite || want.empty())
    return make_error(kRegionOffDisplays);
  std::optional<Box> seen;
  for (const DisplayInfo& d : displays) {
    const Box screen = points_of(d);
    const Box part{std::max(want.x0, screen.x0), std::max(want.y0, screen.y0),
                   std::min(want.x1, screen.x1), std::min(want.y1, screen.y1)};
    if (part.empty())
      continue;
    if (!seen) {
      seen = part;
      continue;
    }
    seen = Box{std::min(seen->x0, part.x0), std::min(seen->y0, part.y0),
               std::max(seen->x1, part.x1), std::max(seen->y1, part.y1)};
  }
  if (!seen)
    return make_error(kRegionOffDisplays);
  if (seen->x0 == want.x0 && seen->y0 == want.y0 && seen->x1 == want.x1 && seen->y1 == want.y1)
    return region;  // wholly shown: exactly as given
  // A partly shown region keeps its display_id even when the box spans several displays.
  return Region{seen->x0, seen->y0, seen->x1 - seen->x0, seen->y1 - seen->y0, region.display_id};
}

}  // namespace bm::capture
