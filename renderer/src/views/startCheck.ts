// What keeps a capture from starting, known before the countdown: no region, or a region that
// no display shows (the core refuses both only after the countdown).
import type { DisplayInfo, Region } from "../backend/types";

export const noRegionText = "尚未选择区域：请先点击「选择区域」框选要采集的内容。";
// the core's own refusal text
export const regionOffDisplaysText = "采集区域不在任何显示器上，请重新选择区域。";

function hasArea(region: Region): boolean {
  const { x, y, width, height } = region;
  return [x, y, width, height].every(Number.isFinite) && width > 0 && height > 0;
}

// A display's bounds are in pixels, the region in points.
function showsPart(display: DisplayInfo, region: Region): boolean {
  const scale = Number.isFinite(display.scale) && display.scale > 0 ? display.scale : 1;
  const b = display.bounds;
  const left = Math.max(region.x, b.x / scale);
  const top = Math.max(region.y, b.y / scale);
  const right = Math.min(region.x + region.width, (b.x + b.width) / scale);
  const bottom = Math.min(region.y + region.height, (b.y + b.height) / scale);
  return right > left && bottom > top;
}

/**
 * Why the region cannot be captured, or null when it can. `displays` null means the list is not
 * known, and then only the region's own area is judged.
 */
export function regionProblem(region: Region, displays: DisplayInfo[] | null): string | null {
  if (!hasArea(region)) return noRegionText;
  if (displays === null) return null;
  return displays.some((d) => showsPart(d, region)) ? null : regionOffDisplaysText;
}
