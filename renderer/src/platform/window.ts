// Windows and their web views: the page's own window, windows created at run time, monitors and
// the cursor.

import { currentWindowLabel, invoke } from "./core.ts";
import { LogicalPosition, LogicalSize, PhysicalPosition, PhysicalSize } from "./dpi.ts";
import { WindowEvents, emit, emitTo, listen, once } from "./event.ts";
import type { Event, EventCallback, UnlistenFn } from "./event.ts";

export interface Monitor {
  /** The monitor's name as the system reports it (the output's name), or null. */
  name: string | null;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export interface WindowOptions {
  /** A page of the application's own scheme, with an optional query: "index.html?view=demo". */
  url?: string;
  title?: string;
  /** Inner size in logical pixels. */
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  /** Outer position in logical pixels. */
  x?: number;
  y?: number;
  decorations?: boolean;
  shadow?: boolean;
  transparent?: boolean;
  resizable?: boolean;
  alwaysOnTop?: boolean;
  skipTaskbar?: boolean;
  visibleOnAllWorkspaces?: boolean;
  /** Shown when created (default true). */
  visible?: boolean;
  /** Takes the focus when shown (default true). */
  focus?: boolean;
  titleBarStyle?: "visible" | "overlay";
  /** "#RRGGBB", "#RRGGBBAA" or [r, g, b, a]. */
  backgroundColor?: string | [number, number, number, number];
}

type Position = LogicalPosition | PhysicalPosition;
type Size = LogicalSize | PhysicalSize;

/** A window of the application, by its label. */
export class AppWindow {
  constructor(readonly label: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }

  show(): Promise<void> {
    return this.call("show");
  }
  hide(): Promise<void> {
    return this.call("hide");
  }
  close(): Promise<void> {
    return this.call("close");
  }
  setFocus(): Promise<void> {
    return this.call("set_focus");
  }
  unminimize(): Promise<void> {
    return this.call("unminimize");
  }
  isFocused(): Promise<boolean> {
    return this.call("is_focused");
  }
  isVisible(): Promise<boolean> {
    return this.call("is_visible");
  }
  title(): Promise<string> {
    return this.call("title");
  }
  scaleFactor(): Promise<number> {
    return this.call("scale_factor");
  }
  async innerPosition(): Promise<PhysicalPosition> {
    const p = await this.call<{ x: number; y: number }>("inner_position");
    return new PhysicalPosition(p.x, p.y);
  }
  async outerPosition(): Promise<PhysicalPosition> {
    const p = await this.call<{ x: number; y: number }>("outer_position");
    return new PhysicalPosition(p.x, p.y);
  }
  async innerSize(): Promise<PhysicalSize> {
    const s = await this.call<{ width: number; height: number }>("inner_size");
    return new PhysicalSize(s.width, s.height);
  }
  async outerSize(): Promise<PhysicalSize> {
    const s = await this.call<{ width: number; height: number }>("outer_size");
    return new PhysicalSize(s.width, s.height);
  }
  setPosition(position: Position): Promise<void> {
    return this.call("set_position", {
      value: { type: position.type, x: position.x, y: position.y },
    });
  }
  setSize(size: Size): Promise<void> {
    return this.call("set_size", {
      value: { type: size.type, width: size.width, height: size.height },
    });
  }
  /** Click-through: the window lets the pointer pass to what lies below. */
  setIgnoreCursorEvents(ignore: boolean): Promise<void> {
    return this.call("set_ignore_cursor_events", { value: ignore });
  }
  currentMonitor(): Promise<Monitor | null> {
    return this.call("current_monitor");
  }

  /** Events sent to this window's label (and to everyone). */
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    return listen(event, handler, { target: this.label });
  }
  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
    return once(event, handler, { target: this.label });
  }
  emit(event: string, payload?: unknown): Promise<void> {
    return emit(event, payload);
  }
  emitTo(target: string, event: string, payload?: unknown): Promise<void> {
    return emitTo(target, event, payload);
  }

  /** Focus gained (true) or lost (false). */
  async onFocusChanged(handler: (event: Event<boolean>) => void): Promise<UnlistenFn> {
    const gained = await this.listen<boolean>(WindowEvents.focus, (e) =>
      handler({ ...e, payload: true }),
    );
    try {
      const lost = await this.listen<boolean>(WindowEvents.blur, (e) =>
        handler({ ...e, payload: false }),
      );
      return () => {
        gained();
        lost();
      };
    } catch (error) {
      gained();
      throw error;
    }
  }
}

type Outcome = { created: true } | { created: false; error: unknown };

/**
 * A window created from the page. The creation starts at once; `onceCreated` or
 * `onceCreationError` tells the outcome, whenever the handler is attached.
 */
export class WebviewWindow extends AppWindow {
  private outcome: Outcome | null = null;
  private readonly waiting: ((outcome: Outcome) => void)[] = [];

  constructor(label: string, options: WindowOptions = {}) {
    super(label);
    // The listeners are sent before the creation, so the core has them when it reports.
    const created = once(WindowEvents.created, () => this.settle({ created: true }), {
      target: label,
    });
    const failed = once<unknown>(
      WindowEvents.creationError,
      (e) => this.settle({ created: false, error: e.payload }),
      { target: label },
    );
    invoke("plugin:webview|create_webview_window", { options: { ...options, label } }).catch(
      (error: unknown) => this.settle({ created: false, error }),
    );
    // Whatever the outcome, the two listeners are done with once it is known.
    this.whenSettled(() => {
      created.then(
        (u) => u(),
        () => {},
      );
      failed.then(
        (u) => u(),
        () => {},
      );
    });
    created.catch((error: unknown) => this.settle({ created: false, error }));
  }

  private settle(outcome: Outcome): void {
    if (this.outcome) return;
    this.outcome = outcome;
    for (const w of this.waiting.splice(0)) w(outcome);
  }

  private whenSettled(fn: (outcome: Outcome) => void): void {
    if (this.outcome) {
      const o = this.outcome;
      queueMicrotask(() => fn(o));
    } else {
      this.waiting.push(fn);
    }
  }

  /** Calls `handler` once the window exists. The returned function detaches it. */
  onceCreated(handler: () => void): Promise<UnlistenFn> {
    let active = true;
    this.whenSettled((o) => {
      if (active && o.created) handler();
    });
    return Promise.resolve(() => {
      active = false;
    });
  }

  /** Calls `handler` with the error's payload (a text) when the window could not be made. */
  onceCreationError(handler: (payload: unknown) => void): Promise<UnlistenFn> {
    let active = true;
    this.whenSettled((o) => {
      if (active && !o.created) handler(o.error);
    });
    return Promise.resolve(() => {
      active = false;
    });
  }

  onceDestroyed(handler: () => void): Promise<UnlistenFn> {
    return this.once(WindowEvents.destroyed, () => handler());
  }
}

export function getCurrentWindow(): AppWindow {
  return new AppWindow(currentWindowLabel());
}

export async function getAllWindows(): Promise<AppWindow[]> {
  const labels = await invoke<string[]>("plugin:window|get_all_windows");
  return labels.map((label) => new AppWindow(label));
}

export async function getAllWebviews(): Promise<{ label: string; windowLabel: string }[]> {
  return invoke("plugin:webview|get_all_webviews");
}

export function availableMonitors(): Promise<Monitor[]> {
  return invoke("plugin:window|available_monitors");
}

export function primaryMonitor(): Promise<Monitor | null> {
  return invoke("plugin:window|primary_monitor");
}

export function currentMonitor(): Promise<Monitor | null> {
  return getCurrentWindow().currentMonitor();
}

/** The monitor holding a point in physical pixels, or null. */
export function monitorFromPoint(x: number, y: number): Promise<Monitor | null> {
  return invoke("plugin:window|monitor_from_point", { x, y });
}

/** The pointer's position in physical pixels. */
export async function cursorPosition(): Promise<PhysicalPosition> {
  const p = await invoke<{ x: number; y: number }>("plugin:window|cursor_position");
  return new PhysicalPosition(p.x, p.y);
}
