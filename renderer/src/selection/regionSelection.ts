import { pagePlatform } from "../backend/pagePlatform";
import type { Monitor, PagePlatform, PlatformWindow, Unlisten } from "../backend/pagePlatform";
import type { Region, RegionSelectionResult } from "../backend/types";
import {
  activeSelectionEvent,
  minSelectionSide,
  selectionChannelPrefix,
  type Rect,
  type SelectionMessage,
  type SelectionScreen,
} from "./selectionTypes";

export const windowStartTimeoutMs = 15_000;
export const blurCheckDelayMs = 150;
/** What the windows under the overlays take to repaint once the overlays have gone. */
export const screenSettleMs = 150;
export const cancelledText = "已取消区域选择";
export const noDisplayText = "未找到可用显示器";
export const windowTimeoutText = "选择窗口启动超时";

const toolbarWidth = 420;
const toolbarHeight = 148;
const toolbarTopOffset = 60;

export type SessionState = "preparing" | "transitioning" | "drawing" | "finished";

interface Selection extends Rect {
  index: number;
}

export function buildSelectionScreens(monitors: Monitor[]): SelectionScreen[] {
  return monitors.map((m, index) => ({
    index,
    displayId: m.name ? m.name : `display-${index + 1}`,
    physicalX: m.position.x,
    physicalY: m.position.y,
    physicalWidth: m.size.width,
    physicalHeight: m.size.height,
    width: m.size.width / m.scaleFactor,
    height: m.size.height / m.scaleFactor,
    scale: m.scaleFactor,
  }));
}

function payloadText(payload: unknown): string {
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The overlay page's URL: the query keys view, session and screen, in this order. */
export function overlayUrl(session: string, screen: SelectionScreen): string {
  const query = new URLSearchParams({
    view: "overlay",
    session,
    screen: JSON.stringify(screen),
  });
  return `index.html?${query.toString()}`;
}

export function toolbarUrl(session: string): string {
  return `index.html?view=region-toolbar&session=${session}`;
}

/**
 * One region selection: a toolbar window and an overlay per display, driven by the messages of
 * their pages through one action queue.
 */
export class RegionSelectionSession {
  state: SessionState = "preparing";
  selection: Selection | null = null;
  screens: SelectionScreen[] = [];
  sessionId = "";

  private mainWindow: PlatformWindow | null = null;
  private toolbar: PlatformWindow | null = null;
  private overlays: PlatformWindow[] = [];
  private created: PlatformWindow[] = [];
  private removers: Unlisten[] = [];
  private removersClosed = false;
  private blurTimers = new Set<ReturnType<typeof setTimeout>>();
  private holdsEscape = false;
  private queue: Promise<void> = Promise.resolve();
  private settled = false;
  private resolveOutcome!: (result: RegionSelectionResult) => void;
  private rejectOutcome!: (error: unknown) => void;
  private readonly outcome: Promise<RegionSelectionResult>;

  constructor(
    private readonly platform: PagePlatform,
    private readonly installResumeHook: (hook: () => void) => void = () => {},
  ) {
    this.outcome = new Promise<RegionSelectionResult>((resolve, reject) => {
      this.resolveOutcome = resolve;
      this.rejectOutcome = reject;
    });
    this.outcome.catch(() => {});
  }

  async run(): Promise<RegionSelectionResult> {
    const [monitors, primary] = await Promise.all([
      this.platform.availableMonitors(),
      this.platform.primaryMonitor(),
      this.platform.invoke("native_backend_ping", {}),
    ]);
    this.screens = buildSelectionScreens(monitors);
    if (this.screens.length === 0) throw new Error(noDisplayText);

    this.sessionId = crypto.randomUUID();
    const channel = `${selectionChannelPrefix}${this.sessionId}`;
    this.state = "preparing";
    this.mainWindow = this.platform.currentWindow();

    let result: RegionSelectionResult | undefined;
    let failure: { error: unknown } | null = null;
    try {
      this.addRemover(
        await this.platform.listen<SelectionMessage>(channel, (message) =>
          this.enqueue(() => this.handleMessage(message)),
        ),
      );
      const toolbarScreen = this.toolbarScreen(primary);
      const toolbar = await this.createSelectionWindow(`region-toolbar-${this.sessionId}`, {
        url: toolbarUrl(this.sessionId),
        title: "准备采集区域",
        width: toolbarWidth,
        height: toolbarHeight,
        decorations: true,
        resizable: false,
        alwaysOnTop: true,
        skipTaskbar: true,
        visibleOnAllWorkspaces: true,
      });
      this.toolbar = toolbar;
      const s = toolbarScreen;
      await toolbar.setPhysicalPosition(
        s.physicalX + Math.max(0, (s.physicalWidth - toolbarWidth * s.scale) / 2),
        s.physicalY + toolbarTopOffset * s.scale,
      );
      await toolbar.setPhysicalSize(toolbarWidth * s.scale, toolbarHeight * s.scale);

      for (const screen of this.screens) {
        const overlay = await this.createSelectionWindow(
          `overlay-${this.sessionId}-${screen.index}`,
          {
            url: overlayUrl(this.sessionId, screen),
            title: "框选采集区域",
            width: screen.width,
            height: screen.height,
            decorations: false,
            shadow: false,
            transparent: true,
            backgroundColor: "#00000000",
            resizable: false,
            alwaysOnTop: true,
            skipTaskbar: true,
            visibleOnAllWorkspaces: true,
          },
        );
        this.overlays.push(overlay);
        await overlay.setPhysicalPosition(screen.physicalX, screen.physicalY);
        await overlay.setPhysicalSize(screen.physicalWidth, screen.physicalHeight);
        await overlay.setIgnoreCursorEvents(true);
        this.addRemover(await overlay.onFocusChanged((focused) => this.onFocusChanged(focused)));
      }

      await this.mainWindow.hide();
      await toolbar.show();
      this.installResumeHook(() => this.enqueue(() => this.begin()));
      result = await this.outcome;
    } catch (error) {
      failure = { error };
    }
    await this.finish();
    if (failure) throw failure.error;
    return result as RegionSelectionResult;
  }

  /** Queues an action; actions run one at a time and are skipped once the session is finished. */
  enqueue(action: () => Promise<void> | void): void {
    this.queue = this.queue.then(async () => {
      if (this.state === "finished") return;
      try {
        await action();
      } catch (error) {
        this.settleWithError(error);
      }
    });
  }

  private settle(result: RegionSelectionResult): void {
    if (this.state === "finished" || this.settled) return;
    this.state = "finished";
    this.settled = true;
    this.resolveOutcome(result);
  }

  private settleWithError(error: unknown = new Error(cancelledText)): void {
    if (this.state === "finished" || this.settled) return;
    this.state = "finished";
    this.settled = true;
    this.rejectOutcome(error);
  }

  private handleMessage(message: SelectionMessage): Promise<void> | void {
    switch (message?.action) {
      case "begin":
        return this.begin();
      case "prepare":
        return this.prepare();
      case "cancel":
        return this.settleWithError();
      case "clear":
        this.selection = null;
        return;
      case "select":
        return this.select(message);
      case "confirm":
        return this.confirm();
      default:
        return;
    }
  }

  private async begin(): Promise<void> {
    if (this.state !== "preparing") return;
    this.state = "transitioning";
    await this.mainWindow?.hide();
    await this.toolbar?.hide();
    for (const overlay of this.overlays) {
      await overlay.setIgnoreCursorEvents(false);
      await overlay.show();
    }
    await this.overlays[this.selection?.index ?? 0]?.setFocus();
    try {
      await this.platform.registerShortcut("Escape", (event) => {
        if (event.state === "Pressed") this.enqueue(() => this.settleWithError());
      });
      this.holdsEscape = true;
    } catch {
      // The overlay pages' own Escape key still cancels.
    }
    if (this.state === "transitioning") this.state = "drawing";
  }

  private async prepare(): Promise<void> {
    this.state = "transitioning";
    for (const overlay of this.overlays) {
      await overlay.setIgnoreCursorEvents(true);
      await overlay.hide();
    }
    if (this.holdsEscape) {
      await this.platform.unregisterShortcut("Escape");
      this.holdsEscape = false;
    }
    await this.toolbar?.show();
    if (this.state === "transitioning") this.state = "preparing";
  }

  private async select(message: SelectionMessage): Promise<void> {
    const screen = this.screens.find((s) => s.index === message.index);
    if (!screen) return;
    const { x, y, width, height } = message;
    if (![x, y, width, height].every(isFiniteNumber)) return;
    const r = { x, y, width, height } as Rect;
    if (r.x < 0 || r.y < 0) return;
    if (r.width < minSelectionSide || r.height < minSelectionSide) return;
    if (r.x + r.width > screen.width + 1 || r.y + r.height > screen.height + 1) return;
    this.selection = { index: screen.index, ...r };
    await this.platform.emit(activeSelectionEvent, { index: screen.index });
  }

  private async confirm(): Promise<void> {
    const selection = this.selection;
    if (this.state !== "drawing" || !selection) return;
    const screen = this.screens.find((s) => s.index === selection.index);
    if (!screen) return;
    const region: Region = {
      x: Math.round(screen.physicalX / screen.scale + selection.x),
      y: Math.round(screen.physicalY / screen.scale + selection.y),
      width: Math.round(selection.width),
      height: Math.round(selection.height),
      displayId: screen.displayId,
    };
    for (const overlay of this.overlays) {
      await overlay.setIgnoreCursorEvents(true);
      await overlay.hide();
    }
    // The snapshot shows the screen once the windows under the overlays have repainted: taken at
    // once, it could read the overlays' last picture or the black of an area not yet redrawn.
    await new Promise((resolve) => setTimeout(resolve, screenSettleMs));
    let preview: string | undefined;
    try {
      const snapshot = await this.platform.invoke<{ preview?: string }>("capture_region_snapshot", {
        region,
      });
      preview = snapshot?.preview;
    } catch {
      preview = undefined;
    }
    this.settle(preview === undefined ? { region } : { region, preview });
  }

  private onFocusChanged(focused: boolean): void {
    if (focused || this.state !== "drawing") return;
    const timer = setTimeout(() => {
      this.blurTimers.delete(timer);
      this.enqueue(async () => {
        if (this.state !== "drawing") return;
        for (const overlay of this.overlays) {
          if (await overlay.isFocused()) return;
        }
        await this.prepare();
      });
    }, blurCheckDelayMs);
    this.blurTimers.add(timer);
  }

  private toolbarScreen(primary: Monitor | null): SelectionScreen {
    const match =
      primary &&
      this.screens.find(
        (s) =>
          s.physicalX === primary.position.x &&
          s.physicalY === primary.position.y &&
          s.physicalWidth === primary.size.width &&
          s.physicalHeight === primary.size.height,
      );
    return match || this.screens[0];
  }

  private addRemover(remover: Unlisten): void {
    if (this.removersClosed) {
      try {
        remover();
      } catch {
        // already gone
      }
      return;
    }
    this.removers.push(remover);
  }

  private async createSelectionWindow(
    label: string,
    options: Parameters<PagePlatform["createWindow"]>[1],
  ): Promise<PlatformWindow> {
    const win = this.platform.createWindow(label, { ...options, visible: false, focus: false });
    this.created.push(win);
    await new Promise<void>((resolve, reject) => {
      let done = false;
      const end = (error?: unknown) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        if (error === undefined) resolve();
        else reject(error);
      };
      const timer = setTimeout(() => end(new Error(windowTimeoutText)), windowStartTimeoutMs);
      win
        .onceCreated(() => end())
        .then(
          (remover) => this.addRemover(remover),
          (error) => end(error),
        );
      win
        .onceCreationError((payload) => end(new Error(payloadText(payload))))
        .then(
          (remover) => this.addRemover(remover),
          (error) => end(error),
        );
    });
    this.addRemover(await win.onceDestroyed(() => this.enqueue(() => this.settleWithError())));
    return win;
  }

  private async finish(): Promise<void> {
    this.state = "finished";
    for (const timer of this.blurTimers) clearTimeout(timer);
    this.blurTimers.clear();
    let pending: Promise<void>;
    do {
      pending = this.queue;
      await pending;
    } while (pending !== this.queue);

    this.removersClosed = true;
    for (const remover of this.removers.splice(0)) {
      try {
        remover();
      } catch {
        // ignored
      }
    }
    if (this.holdsEscape) {
      this.holdsEscape = false;
      await this.platform.unregisterShortcut("Escape").catch(() => {});
    }
    await Promise.all(
      this.created.map(async (win) => {
        await win.setIgnoreCursorEvents(true).catch(() => {});
        await win.hide().catch(() => {});
        await win.close().catch(() => {});
      }),
    );
    await this.mainWindow?.show().catch(() => {});
  }
}

let running: Promise<RegionSelectionResult> | null = null;
let resumeHook: (() => void) | null = null;

/** Starts a region selection, or joins the one running. */
export function selectRegion(): Promise<RegionSelectionResult> {
  if (running) return running;
  let platform: PagePlatform;
  try {
    platform = pagePlatform();
  } catch (error) {
    return Promise.reject(error);
  }
  const session = new RegionSelectionSession(platform, (hook) => {
    if (running === promise) resumeHook = hook;
  });
  const clear = () => {
    if (running === promise) {
      running = null;
      resumeHook = null;
    }
  };
  const promise: Promise<RegionSelectionResult> = session.run().then(
    (result) => {
      clear();
      return result;
    },
    (error: unknown) => {
      clear();
      throw error;
    },
  );
  running = promise;
  return promise;
}

/** Starts drawing in the running selection; false when none runs. */
export function resumeRegionSelection(): boolean {
  if (!running) return false;
  resumeHook?.();
  return true;
}
