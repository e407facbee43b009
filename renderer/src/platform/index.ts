// The window framework's page-side interface.
export {
  Channel,
  currentWindowLabel,
  invoke,
  transformCallback,
  unregisterCallback,
} from "./core.ts";
export type { InvokeArgs } from "./core.ts";
export { LogicalPosition, LogicalSize, PhysicalPosition, PhysicalSize } from "./dpi.ts";
export { WindowEvents, emit, emitTo, listen, once } from "./event.ts";
export type { Event, EventCallback, ListenOptions, UnlistenFn } from "./event.ts";
export {
  AppWindow,
  WebviewWindow,
  availableMonitors,
  currentMonitor,
  cursorPosition,
  getAllWebviews,
  getAllWindows,
  getCurrentWindow,
  monitorFromPoint,
  primaryMonitor,
} from "./window.ts";
export type { Monitor, WindowOptions } from "./window.ts";
export { openPath, openUrl, readText, register, unregister, writeText } from "./plugins.ts";
export type { ShortcutEvent } from "./plugins.ts";
