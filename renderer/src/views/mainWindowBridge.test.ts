// The main window's flows on the real bridge, over a scripted framework whose shortcut plug-in
// refuses a shortcut that is still held.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings, Region } from "../backend/types";
import { FakePlatform } from "../test/fakePlatform";
import type { MainWindowController } from "./mainWindow";
import {
  builtinPreset,
  deferred,
  granted,
  messages,
  progress,
  storedSettings,
} from "./testSupport";

let platform: FakePlatform;
let controller: MainWindowController;
let stored: AppSettings;

const log = () => messages(controller.store.getState().log);
const state = () => controller.getState();
const startCalls = () => platform.invocations.filter((i) => i.command === "start_capture");

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  const { installPagePlatform } = await import("../backend/pagePlatform");
  const { BackendApi } = await import("../backend/backendApi");
  const { createAppStore } = await import("../backend/appStore");
  const { MainWindowController } = await import("./mainWindow");
  platform = new FakePlatform();
  installPagePlatform(platform);
  stored = { ...storedSettings };
  Object.assign(platform.commands, {
    list_presets_checked: () => ({ presets: [builtinPreset], unreadable: [] }),
    list_tasks_checked: () => ({ tasks: [], unreadable: [] }),
    check_permissions: () => ({ ...granted }),
    get_settings: () => ({ ...stored }),
    save_settings: (args: { settings: AppSettings }) => (stored = { ...args.settings }),
  });
  controller = new MainWindowController(BackendApi, createAppStore());
  controller.start(window);
  await vi.advanceTimersByTimeAsync(0);
});

afterEach(() => {
  controller.stop();
  vi.useRealTimers();
});

describe("a region chosen while a finished run reloads the page", () => {
  it("is logged, kept and starts its own countdown", async () => {
    const run = deferred<{ taskId: number; outputPath: string }>();
    platform.commands.start_capture = () => run.promise;
    const flow = controller.startCaptureFlow();
    await vi.advanceTimersByTimeAsync(5000);
    expect(startCalls()).toHaveLength(1);

    // The user picks a region with the shortcut just as the reload reads the settings.
    const picked: Region = { x: 5, y: 6, width: 300, height: 200, displayId: "1" };
    const read = platform.commands.get_settings;
    platform.commands.get_settings = (args) => {
      const settings = read(args);
      platform.deliver("region:selected", { region: picked, preview: null });
      return settings;
    };
    platform.deliver("capture:progress", progress("completed", { taskId: 9 }));
    run.resolve({ taskId: 9, outputPath: "/data/exports/task-9.txt" });
    await flow;
    await vi.advanceTimersByTimeAsync(0);

    expect(state().bannerText).toBe("");
    expect(log()).toContain("已选择区域: 5,6 300x200");
    expect(log().some((line) => line.includes("失败"))).toBe(false);
    expect(state()).toMatchObject({ captureRegion: picked, countdown: 5, selectedTaskId: 9 });
    expect(stored.lastRegion).toEqual(picked);
    expect(platform.shortcuts.has(stored.captureShortcut)).toBe(true);

    await vi.advanceTimersByTimeAsync(5000);
    expect(startCalls()).toHaveLength(2);
    expect(startCalls()[1].args).toMatchObject({ options: { region: picked } });
  });
});
