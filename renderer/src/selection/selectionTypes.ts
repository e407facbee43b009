/** One display as the region selection sees it; also the overlay page's `screen` query value. */
export interface SelectionScreen {
  index: number;
  displayId: string;
  physicalX: number;
  physicalY: number;
  physicalWidth: number;
  physicalHeight: number;
  width: number;
  height: number;
  scale: number;
}

export type SelectionAction = "begin" | "prepare" | "cancel" | "clear" | "select" | "confirm";

/** A message of a selection window to the session, on "region-selection:{session}". */
export interface SelectionMessage {
  action: SelectionAction | string;
  index?: number;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const minSelectionSide = 8;
export const selectionChannelPrefix = "region-selection:";
export const activeSelectionEvent = "region-selection:active";
