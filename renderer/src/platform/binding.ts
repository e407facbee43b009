// Binds the page's narrow view of the window framework (backend/pagePlatform) to this interface.

import type {
  Monitor,
  PagePlatform,
  PlatformWindow,
  ShortcutEvent,
  Unlisten,
  WindowOptions,
} from "../backend/pagePlatform";
import { invoke } from "./core.ts";
import { LogicalPosition, PhysicalPosition, PhysicalSize } from "./dpi.ts";
import { emit, listen } from "./event.ts";
import { register, unregister } from "./plugins.ts";
import {
  AppWindow,
  WebviewWindow,
  availableMonitors,
  getAllWindows,
  getCurrentWindow,
  primaryMonitor,
} from "./window.ts";

class BoundWindow implements PlatformWindow {
  constructor(private readonly win: AppWindow) {}
  get label(): string {
    return this.win.label;
  }
  show = () => this.win.show();
  hide = () => this.win.hide();
  close = () => this.win.close();
  setFocus = () => this.win.setFocus();
  isFocused = () => this.win.isFocused();
  setPhysicalPosition = (x: number, y: number) => this.win.setPosition(new PhysicalPosition(x, y));
  setLogicalPosition = (x: number, y: number) => this.win.setPosition(new LogicalPosition(x, y));
  setPhysicalSize = (width: number, height: number) =>
    this.win.setSize(new PhysicalSize(width, height));
  setIgnoreCursorEvents = (ignore: boolean) => this.win.setIgnoreCursorEvents(ignore);
  onFocusChanged = (handler: (focused: boolean) => void): Promise<Unlisten> =>
    this.win.onFocusChanged((e) => handler(e.payload));
  onceCreated = (handler: () => void): Promise<Unlisten> =>
    this.win instanceof WebviewWindow
      ? this.win.onceCreated(handler)
      : Promise.resolve(queueCall(handler));
  onceCreationError = (handler: (payload: unknown) => void): Promise<Unlisten> =>
    this.win instanceof WebviewWindow
      ? this.win.onceCreationError(handler)
      : Promise.resolve(() => {});
  onceDestroyed = (handler: () => void): Promise<Unlisten> =>
    this.win.once("window:destroyed", () => handler());
}

// A window that already exists counts as created.
function queueCall(handler: () => void): Unlisten {
  let active = true;
  queueMicrotask(() => {
    if (active) handler();
  });
  return () => {
    active = false;
  };
}

export function framePlatform(): PagePlatform {
  return {
    invoke: <T>(command: string, args?: Record<string, unknown>) => invoke<T>(command, args),
    listen: <T>(event: string, handler: (payload: T) => void) =>
      listen<T>(event, (e) => handler(e.payload)),
    emit: (event: string, payload?: unknown) => emit(event, payload),
    registerShortcut: (shortcut: string, handler: (event: ShortcutEvent) => void) =>
      register(shortcut, handler),
    unregisterShortcut: (shortcut: string) => unregister(shortcut),
    availableMonitors: (): Promise<Monitor[]> => availableMonitors(),
    primaryMonitor: (): Promise<Monitor | null> => primaryMonitor(),
    currentWindow: () => new BoundWindow(getCurrentWindow()),
    getAllWindows: async () => (await getAllWindows()).map((w) => new BoundWindow(w)),
    createWindow: (label: string, options: WindowOptions) =>
      new BoundWindow(new WebviewWindow(label, options)),
  };
}
