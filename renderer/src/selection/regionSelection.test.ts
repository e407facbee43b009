import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RegionSelectionResult } from "../backend/types";
import { FakePlatform, flush, monitor } from "../test/fakePlatform";
import type { SelectionMessage } from "./selectionTypes";

type SessionModule = typeof import("./regionSelection");

let platform: FakePlatform;
let mod: SessionModule;

beforeEach(async () => {
  vi.resetModules();
  const { installPagePlatform } = await import("../backend/pagePlatform");
  mod = await import("./regionSelection");
  platform = new FakePlatform();
  installPagePlatform(platform);
});

afterEach(() => {
  vi.useRealTimers();
});

function sessionId(): string {
  const toolbar = platform.createdWindows.find((w) => w.label.startsWith("region-toolbar-"));
  if (!toolbar) throw new Error("no toolbar");
  return toolbar.label.slice("region-toolbar-".length);
}

function send(message: SelectionMessage): void {
  platform.deliver(`region-selection:${sessionId()}`, message);
}

function overlay(index: number) {
  return platform.window(`overlay-${sessionId()}-${index}`);
}

function toolbar() {
  return platform.window(`region-toolbar-${sessionId()}`);
}

/** Starts a selection and waits until its toolbar is shown. */
async function start(): Promise<{
  outcome: Promise<RegionSelectionResult>;
  settled: () => unknown;
}> {
  let state: unknown = "pending";
  const outcome = mod.selectRegion();
  outcome.then(
    (r) => (state = r),
    (e: unknown) => (state = e),
  );
  await flush();
  return { outcome, settled: () => state };
}

async function startDrawing() {
  const run = await start();
  send({ action: "begin" });
  await flush();
  return run;
}

const twoScreens = () => [
  monitor("Main", 0, 0, 2880, 1800, 2),
  monitor("Side", 2880, 0, 1920, 1080, 1),
];

describe("starting a selection", () => {
  it("creates the toolbar and one overlay per screen, hidden, then shows only the toolbar", async () => {
    platform.monitors = twoScreens();
    platform.primary = platform.monitors[0];
    await start();
    const id = sessionId();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(platform.createdWindows.map((w) => w.label)).toEqual([
      `region-toolbar-${id}`,
      `overlay-${id}-0`,
      `overlay-${id}-1`,
    ]);
    for (const w of platform.createdWindows) {
      expect(w.options).toMatchObject({ visible: false, focus: false, alwaysOnTop: true });
    }
    expect(toolbar().options).toMatchObject({
      url: `index.html?view=region-toolbar&session=${id}`,
      title: "准备采集区域",
      width: 420,
      height: 148,
      resizable: false,
    });
    // 420 × 148 points centred, 60 points below the top, on the scale-2 primary screen.
    expect(toolbar().position).toEqual({ x: (2880 - 840) / 2, y: 120, kind: "physical" });
    expect(toolbar().size).toEqual({ width: 840, height: 296 });
    expect(toolbar().visible).toBe(true);
    expect(platform.main.visible).toBe(false);

    const side = overlay(1);
    const query = new URLSearchParams(side.options!.url.split("?")[1]);
    expect([...query.keys()]).toEqual(["view", "session", "screen"]);
    expect(JSON.parse(query.get("screen")!)).toEqual({
      index: 1,
      displayId: "Side",
      physicalX: 2880,
      physicalY: 0,
      physicalWidth: 1920,
      physicalHeight: 1080,
      width: 1920,
      height: 1080,
      scale: 1,
    });
    expect(side.options).toMatchObject({
      title: "框选采集区域",
      transparent: true,
      decorations: false,
    });
    expect(side.position).toEqual({ x: 2880, y: 0, kind: "physical" });
    expect(side.size).toEqual({ width: 1920, height: 1080 });
    expect(side.ignoresCursor).toBe(true);
    expect(side.visible).toBe(false);
  });

  it.each([
    ["no primary monitor", null, 0],
    ["a primary monitor matching the second screen", monitor("Side", 2880, 0, 1920, 1080), 1],
    ["a primary monitor matching none", monitor("X", 5, 5, 10, 10), 0],
  ])("puts the toolbar on the right screen with %s", async (_, primary, screen) => {
    platform.monitors = twoScreens();
    platform.primary = primary;
    await start();
    const x = screen === 0 ? (2880 - 840) / 2 : 2880 + (1920 - 420) / 2;
    expect(toolbar().position?.x).toBe(x);
  });

  it("starts a narrow screen's toolbar at its left edge and names unnamed screens", async () => {
    platform.monitors = [monitor(null, 100, 0, 300, 600)];
    await start();
    expect(toolbar().position).toEqual({ x: 100, y: 60, kind: "physical" });
    const query = new URLSearchParams(overlay(0).options!.url.split("?")[1]);
    expect(JSON.parse(query.get("screen")!).displayId).toBe("display-1");
  });

  it.each([
    [
      "the monitor list",
      (p: FakePlatform) => (p.monitorsFailure = new Error("no list")),
      "no list",
    ],
    [
      "the ping",
      (p: FakePlatform) => (p.commands.native_backend_ping = () => Promise.reject("down")),
      "down",
    ],
    ["an empty monitor list", (p: FakePlatform) => (p.monitors = []), "未找到可用显示器"],
  ])("fails on %s before any window or listener exists", async (_, arrange, error) => {
    arrange(platform);
    const outcome = mod.selectRegion();
    await expect(outcome).rejects.toSatisfy((e: unknown) => String(e).includes(error));
    expect(platform.createdWindows).toEqual([]);
    expect(platform.calls).toEqual([]);
  });

  it("shares one session between callers", async () => {
    const first = mod.selectRegion();
    const second = mod.selectRegion();
    expect(second).toBe(first);
    await flush();
    expect(
      platform.createdWindows.filter((w) => w.label.startsWith("region-toolbar-")),
    ).toHaveLength(1);
    send({ action: "cancel" });
    await expect(first).rejects.toThrow("已取消区域选择");
    await expect(second).rejects.toThrow("已取消区域选择");
    // Once settled, a new call starts a new session.
    const third = mod.selectRegion();
    expect(third).not.toBe(first);
    await flush();
    expect(
      platform.createdWindows.filter((w) => w.label.startsWith("region-toolbar-")),
    ).toHaveLength(2);
  });
});

describe("window creation", () => {
  it("fails with the creation error's text and closes what was made", async () => {
    platform.autoCreate = false;
    const outcome = mod.selectRegion();
    await flush();
    toolbar().emitCreated();
    await flush();
    overlay(0).emitCreationError("webview failed");
    await expect(outcome).rejects.toThrow("webview failed");
    expect(toolbar().closed).toBe(true);
    expect(overlay(0).closed).toBe(true);
    expect(platform.main.visible).toBe(true);
  });

  it("gives up after 15 s without an answer", async () => {
    vi.useFakeTimers();
    platform.autoCreate = false;
    const outcome = mod.selectRegion();
    const caught = outcome.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(0);
    toolbar().emitCreated();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(toolbar().closed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(String(await caught)).toContain("选择窗口启动超时");
    expect(toolbar().closed).toBe(true);
    expect(overlay(0).closed).toBe(true);
    expect(platform.main.visible).toBe(true);
    expect(platform.createdWindows.every((w) => w.subscriptionCount === 0)).toBe(true);
  });

  it("fails when a window operation of the start fails", async () => {
    platform.autoCreate = true;
    const original = platform.createWindow.bind(platform);
    platform.createWindow = (label, options) => {
      const win = original(label, options);
      if (label.startsWith("overlay-")) win.failures.setPhysicalSize = new Error("no size");
      return win;
    };
    await expect(mod.selectRegion()).rejects.toThrow("no size");
    expect(platform.createdWindows.every((w) => w.closed)).toBe(true);
  });

  it("a window destroyed during the start cancels once the start has finished", async () => {
    platform.autoCreate = false;
    const outcome = mod.selectRegion();
    const caught = outcome.catch((e: unknown) => e);
    await flush();
    toolbar().emitCreated();
    await flush();
    toolbar().destroy();
    await flush();
    overlay(0).emitCreated();
    expect(String(await caught)).toContain("已取消区域选择");
    expect(platform.createdWindows.map((w) => w.closed)).toEqual([true, true]);
    expect(platform.main.visible).toBe(true);
  });

  it("cancels when a selection window is destroyed", async () => {
    const run = await start();
    toolbar().destroy();
    await expect(run.outcome).rejects.toThrow("已取消区域选择");
    expect(platform.main.visible).toBe(true);
  });
});

describe("actions", () => {
  it("begin shows the overlays, focuses overlay 0 and holds Escape", async () => {
    platform.monitors = twoScreens();
    await startDrawing();
    expect(toolbar().visible).toBe(false);
    expect([overlay(0).visible, overlay(1).visible]).toEqual([true, true]);
    expect([overlay(0).ignoresCursor, overlay(1).ignoresCursor]).toEqual([false, false]);
    expect(overlay(0).focused).toBe(true);
    expect(platform.shortcuts.has("Escape")).toBe(true);
  });

  it("a pressed Escape cancels; a release does nothing", async () => {
    const run = await startDrawing();
    platform.press("Escape", "Released");
    await flush();
    expect(run.settled()).toBe("pending");
    platform.press("Escape");
    await expect(run.outcome).rejects.toThrow("已取消区域选择");
    expect(platform.shortcuts.has("Escape")).toBe(false);
  });

  it("keeps drawing when Escape cannot be registered", async () => {
    platform.registerFailure = new Error("taken");
    const run = await startDrawing();
    expect(overlay(0).visible).toBe(true);
    send({ action: "select", index: 0, x: 10, y: 10, width: 100, height: 100 });
    send({ action: "confirm", index: 0 });
    await expect(run.outcome).resolves.toMatchObject({ region: { x: 10, width: 100 } });
    expect(platform.calls).not.toContain("unregister Escape");
  });

  it.each([
    ["at the far edge plus one pixel", { x: 1000, y: 0, width: 441, height: 901 }, true],
    ["1.5 past the width", { x: 1000, y: 0, width: 441.5, height: 100 }, false],
    ["7.99 wide", { x: 0, y: 0, width: 7.99, height: 100 }, false],
    ["at x −0.01", { x: -0.01, y: 0, width: 100, height: 100 }, false],
    ["with a text field", { x: "1", y: 0, width: 100, height: 100 }, false],
    ["with an infinite field", { x: 0, y: 0, width: Infinity, height: 100 }, false],
    ["on no screen", { index: 3, x: 0, y: 0, width: 100, height: 100 }, false],
  ])("select %s: accepted %s", async (_, fields, accepted) => {
    const run = await startDrawing();
    send({ action: "select", index: 0, x: 5, y: 6, width: 50, height: 60 });
    await flush();
    platform.emitted.length = 0;
    send({ action: "select", index: 0, ...fields } as SelectionMessage);
    await flush();
    expect(platform.emitted.length).toBe(accepted ? 1 : 0);
    send({ action: "confirm", index: 0 });
    const result = await run.outcome;
    const expected = accepted ? fields : { x: 5, y: 6, width: 50, height: 60 };
    expect(result.region).toMatchObject(expected as object);
  });

  it.each([
    [
      "a scale-2 screen at physical x 2880",
      [monitor("A", 0, 0, 2880, 1800, 2), monitor("B", 2880, 0, 2880, 1800, 2)],
      1,
      { x: 100.4, y: 50.5, width: 800.5, height: 599.5 },
      { x: 1540, y: 51, width: 801, height: 600, displayId: "B" },
    ],
    [
      "a scale-1 screen at physical x −1920",
      [monitor("A", 0, 0, 1440, 900), monitor("L", -1920, 0, 1920, 1080)],
      1,
      { x: 0.5, y: 10, width: 100, height: 100 },
      { x: -1919, y: 10, width: 100, height: 100, displayId: "L" },
    ],
  ])("confirm on %s rounds half up", async (_, monitors, index, rect, region) => {
    platform.monitors = monitors;
    platform.commands.capture_region_snapshot = () => ({
      path: "/p.png",
      preview: "data:image/png;base64,AA",
    });
    const run = await startDrawing();
    send({ action: "select", index, ...rect });
    send({ action: "confirm", index });
    const result = await run.outcome;
    expect(result).toEqual({ region, preview: "data:image/png;base64,AA" });
    expect(platform.invocations.find((i) => i.command === "capture_region_snapshot")?.args).toEqual(
      { region },
    );
  });

  it("announces the accepted selection to every overlay", async () => {
    platform.monitors = twoScreens();
    await startDrawing();
    send({ action: "select", index: 1, x: 0, y: 0, width: 20, height: 20 });
    await flush();
    expect(platform.emitted).toContainEqual({
      event: "region-selection:active",
      payload: { index: 1 },
    });
  });

  it("a clear from another overlay forgets the selection, and confirm is then ignored", async () => {
    platform.monitors = twoScreens();
    const run = await startDrawing();
    send({ action: "select", index: 1, x: 0, y: 0, width: 20, height: 20 });
    send({ action: "clear", index: 0 });
    send({ action: "confirm", index: 1 });
    await flush();
    expect(run.settled()).toBe("pending");
    expect(overlay(1).visible).toBe(true);
  });

  it("confirm does nothing while preparing or without a selection", async () => {
    const run = await start();
    send({ action: "select", index: 0, x: 0, y: 0, width: 20, height: 20 });
    send({ action: "confirm", index: 0 });
    await flush();
    expect(run.settled()).toBe("pending");
    send({ action: "begin" });
    send({ action: "clear", index: 0 });
    send({ action: "confirm", index: 0 });
    await flush();
    expect(run.settled()).toBe("pending");
  });

  it("resolves without a preview when the snapshot fails", async () => {
    platform.commands.capture_region_snapshot = () => Promise.reject("no capture");
    const run = await startDrawing();
    send({ action: "select", index: 0, x: 1, y: 2, width: 30, height: 40 });
    send({ action: "confirm", index: 0 });
    const result = await run.outcome;
    expect(result).toEqual({
      region: { x: 1, y: 2, width: 30, height: 40, displayId: "Built-in" },
    });
    expect("preview" in result).toBe(false);
  });

  it("prepare hides the overlays, releases Escape and shows the toolbar; begin refocuses the selected screen", async () => {
    platform.monitors = twoScreens();
    await startDrawing();
    send({ action: "select", index: 1, x: 0, y: 0, width: 20, height: 20 });
    send({ action: "prepare", index: 1 });
    await flush();
    expect([overlay(0).visible, overlay(1).visible]).toEqual([false, false]);
    expect(overlay(0).ignoresCursor && overlay(1).ignoresCursor).toBe(true);
    expect(platform.shortcuts.has("Escape")).toBe(false);
    expect(toolbar().visible).toBe(true);
    send({ action: "begin" });
    await flush();
    expect(overlay(1).focused).toBe(true);
  });

  it("ends with the error when Escape cannot be released in prepare", async () => {
    const run = await startDrawing();
    platform.unregisterFailure = new Error("cannot release");
    send({ action: "prepare", index: 0 });
    await expect(run.outcome).rejects.toThrow("cannot release");
  });

  it("ignores unknown actions", async () => {
    const run = await start();
    send({ action: "explode" });
    await flush();
    expect(run.settled()).toBe("pending");
  });
});

describe("the blur rule", () => {
  it("moving between two overlays keeps drawing", async () => {
    platform.monitors = twoScreens();
    await startDrawing();
    await overlay(1).setFocus(); // overlay 0 loses focus, overlay 1 gains it
    await flush(40);
    expect(overlay(0).visible).toBe(true);
    expect(toolbar().visible).toBe(false);
  });

  it("takes the snapshot once the overlays are hidden and the screen has settled", async () => {
    vi.useFakeTimers();
    const snapped: boolean[] = [];
    platform.commands.capture_region_snapshot = () => {
      snapped.push(overlay(0).visible);
      return { preview: "data:x" };
    };
    const outcome = mod.selectRegion();
    outcome.catch(() => {});
    await vi.advanceTimersByTimeAsync(10);
    send({ action: "begin" });
    await vi.advanceTimersByTimeAsync(10);
    send({ action: "select", index: 0, x: 1, y: 2, width: 30, height: 40 });
    send({ action: "confirm", index: 0 });
    await vi.advanceTimersByTimeAsync(mod.screenSettleMs - 1);
    expect(overlay(0).visible).toBe(false);
    expect(snapped).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(snapped).toEqual([false]);
    await expect(outcome).resolves.toMatchObject({ preview: "data:x" });
  });

  it("switching to another application returns to preparing after 150 ms", async () => {
    vi.useFakeTimers();
    platform.monitors = twoScreens();
    const outcome = mod.selectRegion();
    outcome.catch(() => {});
    await vi.advanceTimersByTimeAsync(10);
    send({ action: "begin" });
    await vi.advanceTimersByTimeAsync(10);
    expect(overlay(0).focused).toBe(true);
    overlay(0).blur();
    await vi.advanceTimersByTimeAsync(149);
    expect(overlay(0).visible).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect([overlay(0).visible, overlay(1).visible]).toEqual([false, false]);
    expect(toolbar().visible).toBe(true);
    expect(platform.shortcuts.has("Escape")).toBe(false);
  });

  it("a focus loss while preparing starts nothing", async () => {
    const run = await start();
    overlay(0).blur();
    await flush(40);
    expect(run.settled()).toBe("pending");
    expect(platform.calls.filter((c) => c.endsWith(".isFocused"))).toEqual([]);
  });
});

describe("resumeRegionSelection", () => {
  it("returns false with no session and true with one", async () => {
    expect(mod.resumeRegionSelection()).toBe(false);
    platform.autoCreate = false;
    mod.selectRegion().catch(() => {});
    await flush();
    // Windows still being created: nothing to resume yet.
    expect(mod.resumeRegionSelection()).toBe(true);
    await flush();
    expect(platform.shortcuts.has("Escape")).toBe(false);
  });

  it("starts drawing like the toolbar's begin, and does nothing more while drawing", async () => {
    await start();
    expect(mod.resumeRegionSelection()).toBe(true);
    await flush();
    expect(overlay(0).visible).toBe(true);
    const callsBefore = platform.calls.length;
    expect(mod.resumeRegionSelection()).toBe(true);
    await flush();
    expect(platform.calls.length).toBe(callsBefore);
  });
});

describe("the finish", () => {
  it("removes every listener, releases Escape, closes every window and shows the main window", async () => {
    platform.monitors = twoScreens();
    const run = await startDrawing();
    const channel = `region-selection:${sessionId()}`;
    send({ action: "select", index: 0, x: 0, y: 0, width: 20, height: 20 });
    send({ action: "confirm", index: 0 });
    platform.commands.capture_region_snapshot = () => ({ preview: "data:x" });
    await run.outcome;
    expect(platform.listenerCount(channel)).toBe(0);
    expect(platform.shortcuts.size).toBe(0);
    expect(platform.createdWindows.map((w) => w.closed)).toEqual([true, true, true]);
    expect(platform.createdWindows.every((w) => w.subscriptionCount === 0)).toBe(true);
    expect(platform.main.visible).toBe(true);
    expect(platform.main.focused).toBe(false);
    expect(mod.resumeRegionSelection()).toBe(false);
  });

  it("ignores failures of click-through, hide and close", async () => {
    const run = await startDrawing();
    for (const w of platform.createdWindows) {
      w.failures = { setIgnoreCursorEvents: new Error("x"), hide: new Error("y") };
    }
    send({ action: "cancel" });
    await expect(run.outcome).rejects.toThrow("已取消区域选择");
    expect(platform.createdWindows.every((w) => w.closed)).toBe(true);
    expect(platform.main.visible).toBe(true);
  });
});
