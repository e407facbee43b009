// A scripted window framework for tests: windows, events, commands and global shortcuts in memory.
import type {
  Monitor,
  PagePlatform,
  PlatformWindow,
  ShortcutEvent,
  Unlisten,
  WindowOptions,
} from "../backend/pagePlatform";

type Handler<T = unknown> = (payload: T) => void;

export type WindowMethod =
  | "show"
  | "hide"
  | "close"
  | "setFocus"
  | "isFocused"
  | "setPhysicalPosition"
  | "setLogicalPosition"
  | "setPhysicalSize"
  | "setIgnoreCursorEvents";

export function monitor(
  name: string | null,
  x: number,
  y: number,
  width: number,
  height: number,
  scaleFactor = 1,
): Monitor {
  return { name, position: { x, y }, size: { width, height }, scaleFactor };
}

export class FakeWindow implements PlatformWindow {
  visible: boolean;
  focused = false;
  ignoresCursor = false;
  closed = false;
  position: { x: number; y: number; kind: "physical" | "logical" } | null = null;
  size: { width: number; height: number } | null = null;
  /** Methods that reject with the given error. */
  failures: Partial<Record<WindowMethod, Error>> = {};
  private created: Handler<void>[] = [];
  private creationErrors: Handler[] = [];
  private destroyed: Handler<void>[] = [];
  private focusHandlers: Handler<boolean>[] = [];

  constructor(
    readonly label: string,
    readonly options: WindowOptions | null,
    private readonly platform: FakePlatform,
  ) {
    this.visible = options?.visible ?? true;
  }

  private async op(method: WindowMethod, change: () => void): Promise<void> {
    this.platform.calls.push(`${this.label}.${method}`);
    const failure = this.failures[method];
    if (failure) throw failure;
    change();
  }

  show = () => this.op("show", () => (this.visible = true));
  hide = () =>
    this.op("hide", () => {
      this.visible = false;
      if (this.focused) this.blur();
    });
  close = () =>
    this.op("close", () => {
      this.closed = true;
      this.visible = false;
      this.platform.windows.delete(this.label);
      this.destroy();
    });
  setFocus = () =>
    this.op("setFocus", () => {
      for (const w of this.platform.windows.values()) if (w !== this && w.focused) w.blur();
      this.focused = true;
      for (const h of [...this.focusHandlers]) h(true);
    });
  async isFocused(): Promise<boolean> {
    await this.op("isFocused", () => {});
    return this.focused;
  }
  setPhysicalPosition = (x: number, y: number) =>
    this.op("setPhysicalPosition", () => (this.position = { x, y, kind: "physical" }));
  setLogicalPosition = (x: number, y: number) =>
    this.op("setLogicalPosition", () => (this.position = { x, y, kind: "logical" }));
  setPhysicalSize = (width: number, height: number) =>
    this.op("setPhysicalSize", () => (this.size = { width, height }));
  setIgnoreCursorEvents = (ignore: boolean) =>
    this.op("setIgnoreCursorEvents", () => (this.ignoresCursor = ignore));

  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
    return Promise.resolve(this.add(this.focusHandlers, handler));
  }
  onceCreated(handler: () => void): Promise<Unlisten> {
    return Promise.resolve(this.add(this.created, handler));
  }
  onceCreationError(handler: (payload: unknown) => void): Promise<Unlisten> {
    return Promise.resolve(this.add(this.creationErrors, handler));
  }
  onceDestroyed(handler: () => void): Promise<Unlisten> {
    return Promise.resolve(this.add(this.destroyed, handler));
  }

  private add<T>(list: Handler<T>[], handler: Handler<T>): Unlisten {
    list.push(handler);
    return () => {
      const at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  /** Number of subscriptions still in place. */
  get subscriptionCount(): number {
    return (
      this.created.length +
      this.creationErrors.length +
      this.destroyed.length +
      this.focusHandlers.length
    );
  }

  emitCreated(): void {
    for (const h of this.created.splice(0)) h();
  }
  emitCreationError(payload: unknown): void {
    for (const h of this.creationErrors.splice(0)) h(payload);
  }
  destroy(): void {
    for (const h of this.destroyed.splice(0)) h();
  }
  /** The window loses focus (another application took it). */
  blur(): void {
    this.focused = false;
    for (const h of [...this.focusHandlers]) h(false);
  }
}

export class FakePlatform implements PagePlatform {
  monitors: Monitor[] = [monitor("Built-in", 0, 0, 1440, 900)];
  primary: Monitor | null | undefined = undefined;
  windows = new Map<string, FakeWindow>();
  main: FakeWindow;
  /** Every window ever created, in order. */
  createdWindows: FakeWindow[] = [];
  /** Window operations in order, "label.method". */
  calls: string[] = [];
  invocations: { command: string; args: Record<string, unknown> | undefined }[] = [];
  emitted: { event: string; payload: unknown }[] = [];
  commands: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {
    native_backend_ping: () => ({ platform: "macos", version: "1" }),
  };
  shortcuts = new Map<string, (event: ShortcutEvent) => void>();
  registerFailure: Error | null = null;
  unregisterFailure: Error | null = null;
  monitorsFailure: Error | null = null;
  /** When set, new windows report "created" on their own. */
  autoCreate = true;
  private listeners = new Map<string, Set<Handler>>();

  constructor() {
    this.main = new FakeWindow("main", null, this);
    this.windows.set("main", this.main);
  }

  async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.invocations.push({ command, args });
    const handler = this.commands[command];
    if (!handler) throw `unknown command ${command}`;
    return (await handler(args)) as T;
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = handler as Handler;
    set.add(h);
    return () => {
      set.delete(h);
    };
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
    this.deliver(event, payload);
  }

  /** Delivers an event to the page's listeners, as another window or the core would. */
  deliver(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  async registerShortcut(shortcut: string, handler: (event: ShortcutEvent) => void) {
    this.calls.push(`register ${shortcut}`);
    if (this.registerFailure) throw this.registerFailure;
    // as the plug-in does: a shortcut still held is refused
    if (this.shortcuts.has(shortcut)) throw `shortcut is already registered: ${shortcut}`;
    this.shortcuts.set(shortcut, handler);
  }

  async unregisterShortcut(shortcut: string) {
    this.calls.push(`unregister ${shortcut}`);
    if (this.unregisterFailure) throw this.unregisterFailure;
    if (!this.shortcuts.delete(shortcut)) throw `shortcut is not registered: ${shortcut}`;
  }

  press(shortcut: string, state: "Pressed" | "Released" = "Pressed"): void {
    this.shortcuts.get(shortcut)?.({ shortcut, state });
  }

  async availableMonitors(): Promise<Monitor[]> {
    if (this.monitorsFailure) throw this.monitorsFailure;
    return this.monitors;
  }

  async primaryMonitor(): Promise<Monitor | null> {
    return this.primary === undefined ? (this.monitors[0] ?? null) : this.primary;
  }

  currentWindow(): PlatformWindow {
    return this.main;
  }

  async getAllWindows(): Promise<PlatformWindow[]> {
    return [...this.windows.values()];
  }

  createWindow(label: string, options: WindowOptions): FakeWindow {
    const win = new FakeWindow(label, options, this);
    this.windows.set(label, win);
    this.createdWindows.push(win);
    this.calls.push(`create ${label}`);
    if (this.autoCreate) setTimeout(() => win.emitCreated(), 0);
    return win;
  }

  window(label: string): FakeWindow {
    const win = this.windows.get(label) ?? this.createdWindows.find((w) => w.label === label);
    if (!win) throw new Error(`no window ${label}`);
    return win;
  }
}

/** Lets queued promise callbacks and zero-delay timers run. */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
