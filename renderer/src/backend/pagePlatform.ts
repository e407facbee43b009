// The narrow view of the window framework that the page's own modules use. The binding to the
// framework's page-side interface (src/platform) is installed at start-up; tests install fakes.

export type Unlisten = () => void;

export interface Monitor {
  name: string | null;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export interface ShortcutEvent {
  shortcut?: string;
  state: "Pressed" | "Released" | string;
}

export interface WindowOptions {
  url: string;
  title: string;
  width: number;
  height: number;
  x?: number;
  y?: number;
  resizable?: boolean;
  decorations?: boolean;
  shadow?: boolean;
  transparent?: boolean;
  backgroundColor?: string;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
  visibleOnAllWorkspaces?: boolean;
  visible?: boolean;
  focus?: boolean;
}

export interface PlatformWindow {
  readonly label: string;
  show(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  setFocus(): Promise<void>;
  isFocused(): Promise<boolean>;
  setPhysicalPosition(x: number, y: number): Promise<void>;
  setLogicalPosition(x: number, y: number): Promise<void>;
  setPhysicalSize(width: number, height: number): Promise<void>;
  setIgnoreCursorEvents(ignore: boolean): Promise<void>;
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten>;
  /** Resolves once the window exists; the creation error's payload otherwise. */
  onceCreated(handler: () => void): Promise<Unlisten>;
  onceCreationError(handler: (payload: unknown) => void): Promise<Unlisten>;
  onceDestroyed(handler: () => void): Promise<Unlisten>;
}

export interface PagePlatform {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  registerShortcut(shortcut: string, handler: (event: ShortcutEvent) => void): Promise<void>;
  unregisterShortcut(shortcut: string): Promise<void>;
  availableMonitors(): Promise<Monitor[]>;
  primaryMonitor(): Promise<Monitor | null>;
  currentWindow(): PlatformWindow;
  getAllWindows(): Promise<PlatformWindow[]>;
  /** Starts creating a window; its created or creation-error event tells the outcome. */
  createWindow(label: string, options: WindowOptions): PlatformWindow;
}

let installed: PagePlatform | null = null;

export function installPagePlatform(platform: PagePlatform | null): void {
  installed = platform;
}

export function pagePlatform(): PagePlatform {
  if (!installed) throw new Error("window framework not available");
  return installed;
}
