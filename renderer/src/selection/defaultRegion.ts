import type { Region } from "../backend/types";

/** The capture region the main window starts with until a stored or selected one replaces it. */
export const defaultRegion: Region = { x: 100, y: 100, width: 800, height: 600 };
