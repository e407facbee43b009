#pragma once

#include <vector>

#include "models/records.hpp"
#include "models/result.hpp"

namespace bm::capture {

inline constexpr const char* kRegionOffDisplays = "采集区域不在任何显示器上，请重新选择区域。";

// The part of the region (in points) that the displays show: the region clipped to the bounding
// box of its overlaps with the displays, so the pointer at its centre lands on a display and no
// capture is larger than the screens. A region that no display shows, or one without an area,
// fails with kRegionOffDisplays.
Result<Region> visible_region(const Region& region, const std::vector<DisplayInfo>& displays);

}  // namespace bm::capture
