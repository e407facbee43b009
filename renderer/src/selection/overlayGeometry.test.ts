import { describe, expect, it } from "vitest";
import {
  actionBarHeight,
  actionBarPosition,
  clampPointToScreen,
  clampRectToScreen,
  nudgeRect,
  rectFromPoints,
  sizeLabel,
  sizeLabelTop,
} from "./overlayGeometry";

const screen = { width: 1000, height: 800 };

describe("overlay geometry", () => {
  it("makes the same rectangle from either drag direction", () => {
    const r = { x: 10, y: 20, width: 90, height: 60 };
    expect(rectFromPoints({ x: 10, y: 20 }, { x: 100, y: 80 })).toEqual(r);
    expect(rectFromPoints({ x: 100, y: 80 }, { x: 10, y: 20 })).toEqual(r);
  });

  it("clamps the pointer to the screen", () => {
    expect(clampPointToScreen({ clientX: -5, clientY: 900 }, screen)).toEqual({ x: 0, y: 800 });
  });

  it("fixes the sides before the position", () => {
    expect(clampRectToScreen({ x: 950, y: -3, width: 100, height: 2 }, screen)).toEqual({
      x: 900,
      y: 0,
      width: 100,
      height: 8,
    });
    expect(clampRectToScreen({ x: 10, y: 10, width: 2000, height: 50 }, screen)).toMatchObject({
      x: 0,
      width: 1000,
    });
  });

  const r = { x: 100, y: 100, width: 50, height: 40 };
  it.each([
    [{ key: "ArrowLeft" }, { x: 98 }],
    [{ key: "ArrowRight", shiftKey: true }, { x: 110 }],
    [{ key: "ArrowUp" }, { y: 98 }],
    [{ key: "ArrowDown", shiftKey: true }, { y: 110 }],
    [{ key: "ArrowLeft", metaKey: true }, { width: 48 }],
    [{ key: "ArrowRight", ctrlKey: true }, { width: 52 }],
    [{ key: "ArrowRight", metaKey: true, shiftKey: true }, { width: 60 }],
    [{ key: "ArrowUp", ctrlKey: true }, { height: 38 }],
    [{ key: "ArrowDown", metaKey: true }, { height: 42 }],
  ])("nudges with %j", (key, change) => {
    expect(nudgeRect(r, key, screen)).toEqual({ ...r, ...change });
  });

  it("keeps an 8-wide rectangle 8 wide and stops at the right edge", () => {
    const narrow = { x: 0, y: 0, width: 8, height: 8 };
    expect(nudgeRect(narrow, { key: "ArrowLeft", ctrlKey: true }, screen).width).toBe(8);
    const atEdge = { x: 900, y: 0, width: 100, height: 100 };
    expect(nudgeRect(atEdge, { key: "ArrowRight" }, screen)).toEqual(atEdge);
    expect(nudgeRect(atEdge, { key: "ArrowRight", metaKey: true }, screen)).toEqual({
      ...atEdge,
      x: 898,
      width: 102,
    });
    const full = { x: 0, y: 0, width: 1000, height: 100 };
    expect(nudgeRect(full, { key: "ArrowRight", metaKey: true }, screen)).toEqual(full);
  });

  it.each([
    [{ width: 400, height: 300 }, 2, "800 × 600 像素"],
    [{ width: 100.25, height: 50.75 }, 2, "201 × 102 像素"],
    [{ width: 0, height: 0 }, 1, "0 × 0 像素"],
  ])("labels %j at scale %d as %s", (size, scale, label) => {
    expect(sizeLabel({ x: 0, y: 0, ...size }, scale)).toBe(label);
  });

  it.each([
    [37, -34],
    [36, 110],
    [0, 110],
  ])("puts the size label of a rectangle at y %d at %d", (y, top) => {
    expect(sizeLabelTop({ x: 0, y, width: 100, height: 100 })).toBe(top);
  });

  it.each([
    ["under the rectangle: the usual place", { x: 100, y: 100, width: 200, height: 200 }, -34],
    ["above it: over the bar", { x: 100, y: 300, width: 200, height: 480 }, -74],
    ["above it with no room over it: under the bar", { x: 100, y: 60, width: 200, height: 720 }, 0],
    ["at the top: under the bar", { x: 100, y: 0, width: 200, height: 800 }, 48],
  ])("keeps the size label clear of an action bar %s", (_, rect, top) => {
    const bar = actionBarPosition(rect, 1200, 800);
    const label = rect.y + sizeLabelTop(rect, bar);
    expect(label).toBe(rect.y + top);
    // a label 24 tall and the bar's row never share a line
    const apart = label + 24 <= bar.top || label >= bar.top + actionBarHeight;
    expect(apart).toBe(true);
    expect(label).toBeGreaterThanOrEqual(8);
  });

  it.each([
    [
      "under the rectangle",
      { x: 100, y: 100, width: 200, height: 200 },
      1200,
      800,
      { left: 100, top: 308 },
    ],
    [
      "at exactly 48 from the bottom",
      { x: 100, y: 100, width: 200, height: 652 },
      1200,
      800,
      { left: 100, top: 760 },
    ],
    [
      "above it near the bottom",
      { x: 100, y: 100, width: 200, height: 653 },
      1200,
      800,
      { left: 100, top: 60 },
    ],
    [
      "not above the top",
      { x: 100, y: 20, width: 200, height: 760 },
      1200,
      800,
      { left: 100, top: 8 },
    ],
    [
      "kept 8 from the right",
      { x: 1100, y: 0, width: 50, height: 50 },
      1200,
      800,
      { left: 772, top: 58 },
    ],
    [
      "kept 8 from the left on a narrow window",
      { x: 300, y: 0, width: 50, height: 50 },
      400,
      800,
      { left: 8, top: 58 },
    ],
  ])("places the action bar %s", (_, rect, w, h, position) => {
    expect(actionBarPosition(rect, w, h)).toEqual(position);
  });
});
