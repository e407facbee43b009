import { minSelectionSide, type Rect } from "./selectionTypes";

export const nudgeStep = 2;
export const largeNudgeStep = 10;
export const cutoutShadow = "0 0 0 100000px rgba(10, 12, 16, 0.5)";

export interface Point {
  x: number;
  y: number;
}

export interface ScreenSize {
  width: number;
  height: number;
}

export interface NudgeKey {
  key: string;
  shiftKey?: boolean;
  metaKey?: boolean;
  ctrlKey?: boolean;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, high));

export function rectFromPoints(a: Point, b: Point): Rect {
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(b.x - a.x),
    height: Math.abs(b.y - a.y),
  };
}

export function isUsableRect(r: Rect | null | undefined): r is Rect {
  return !!r && r.width >= minSelectionSide && r.height >= minSelectionSide;
}

export function clampPointToScreen(
  pointer: { clientX: number; clientY: number },
  screen: ScreenSize,
): Point {
  return {
    x: clamp(pointer.clientX, 0, screen.width),
    y: clamp(pointer.clientY, 0, screen.height),
  };
}

/** Sides first, then the position: a rectangle growing against an edge moves away from it. */
export function clampRectToScreen(r: Rect, screen: ScreenSize): Rect {
  const width = Math.max(minSelectionSide, Math.min(r.width, screen.width));
  const height = Math.max(minSelectionSide, Math.min(r.height, screen.height));
  return {
    x: Math.max(0, Math.min(r.x, screen.width - width)),
    y: Math.max(0, Math.min(r.y, screen.height - height)),
    width,
    height,
  };
}

/** Arrow keys move the rectangle; with Cmd or Ctrl they resize it. Shift takes larger steps. */
export function nudgeRect(r: Rect, event: NudgeKey, screen: ScreenSize): Rect {
  const step = event.shiftKey ? largeNudgeStep : nudgeStep;
  const next = { ...r };
  if (event.metaKey || event.ctrlKey) {
    if (event.key === "ArrowLeft") next.width -= step;
    else if (event.key === "ArrowRight") next.width += step;
    else if (event.key === "ArrowUp") next.height -= step;
    else if (event.key === "ArrowDown") next.height += step;
  } else {
    if (event.key === "ArrowLeft") next.x -= step;
    else if (event.key === "ArrowRight") next.x += step;
    else if (event.key === "ArrowUp") next.y -= step;
    else if (event.key === "ArrowDown") next.y += step;
  }
  return clampRectToScreen(next, screen);
}

/** The size in physical pixels, e.g. "1600 × 1200 像素". */
export function sizeLabel(r: Rect, scale: number): string {
  return `${Math.round(r.width * scale)} × ${Math.round(r.height * scale)} 像素`;
}

/** The height of the action bar's row of small buttons. */
export const actionBarHeight = 30;

/**
 * The size label's top, relative to the rectangle: above it, or below when too near the top.
 * When the action bar stands above the rectangle the label goes above the bar, or under the bar
 * when there is no room over it, so neither covers the other.
 */
export function sizeLabelTop(r: Rect, bar: { top: number } | null = null): number {
  if (bar && bar.top < r.y + r.height) {
    const over = bar.top - 34;
    return (over >= 8 ? over : bar.top + actionBarHeight + 10) - r.y;
  }
  return r.y > 36 ? -34 : r.height + 10;
}

/** Where the action bar goes in a window of w × h: under the rectangle, or above it. */
export function actionBarPosition(r: Rect, w: number, h: number): { left: number; top: number } {
  const left = Math.max(8, Math.min(r.x, w - Math.min(420, w - 16) - 8));
  const top = r.y + r.height + 48 <= h ? r.y + r.height + 8 : Math.max(8, r.y - 40);
  return { left, top };
}
