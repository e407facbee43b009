import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakePlatform, flush } from "../test/fakePlatform";
import type { AppSettings } from "./types";

let platform: FakePlatform;
let api: typeof import("./backendApi");
let shortcut: typeof import("./captureShortcut");

beforeEach(async () => {
  vi.resetModules();
  const { installPagePlatform } = await import("./pagePlatform");
  api = await import("./backendApi");
  shortcut = await import("./captureShortcut");
  platform = new FakePlatform();
  installPagePlatform(platform);
});

const settings: AppSettings = {
  defaultDirection: "up",
  maxFrames: 0,
  scrollUnits: 0,
  captureShortcut: "CommandOrControl+Shift+A",
  onboardingCompleted: false,
  lastRegion: null,
};

describe("normalizeCaptureShortcut", () => {
  it.each([
    ["  Alt+S  ", "Alt+S"],
    ["   ", "CommandOrControl+Shift+A"],
    ["", "CommandOrControl+Shift+A"],
    ["Shift+Escape", "Shift+Escape"],
    ["CommandOrControl+Esc", "CommandOrControl+Esc"],
  ])("%j gives %j", (text, expected) => {
    expect(shortcut.normalizeCaptureShortcut(text)).toBe(expected);
  });

  it.each(["Escape", " ESC ", "escape", "Esc"])("refuses %j", (text) => {
    expect(() => shortcut.normalizeCaptureShortcut(text)).toThrow(
      "Escape 是区域选择的取消键，不能设为框选快捷键",
    );
  });
});

describe("the capture shortcut", () => {
  it("re-registers on every call, also for the same text, and ignores unregister failures", async () => {
    await shortcut.registerCaptureShortcut("Alt+S");
    platform.shortcuts.delete("Alt+S"); // released elsewhere: the unregister is refused
    await shortcut.registerCaptureShortcut("Alt+S");
    expect(platform.calls).toEqual(["register Alt+S", "unregister Alt+S", "register Alt+S"]);
  });

  it("overlapping registrations run one after another, so none is refused as still held", async () => {
    await shortcut.registerCaptureShortcut("Alt+S");
    platform.calls.length = 0;
    // typing "120" quickly: three saves under way at once, each registering again
    const all = Promise.all(["Alt+S", "Alt+S", "Alt+T"].map(shortcut.registerCaptureShortcut));
    await expect(all).resolves.toBeDefined();
    expect(platform.calls).toEqual([
      "unregister Alt+S",
      "register Alt+S",
      "unregister Alt+S",
      "register Alt+S",
      "unregister Alt+S",
      "register Alt+T",
    ]);
    expect([...platform.shortcuts.keys()]).toEqual(["Alt+T"]);
  });

  it("a refused registration rejects its own call only; the next one registers", async () => {
    await shortcut.registerCaptureShortcut("Alt+S");
    platform.shortcuts.set("Alt+X", () => {}); // held by another registration
    const refused = shortcut.registerCaptureShortcut("Alt+X");
    const next = shortcut.registerCaptureShortcut("Alt+Y");
    await expect(refused).rejects.toBe("shortcut is already registered: Alt+X");
    await expect(next).resolves.toBeUndefined();
    expect(platform.shortcuts.has("Alt+Y")).toBe(true);
    expect(platform.shortcuts.has("Alt+S")).toBe(false);
  });

  it("overlapping settings saves all resolve with the shortcut held", async () => {
    platform.commands.save_settings = (args) => (args as { settings: AppSettings }).settings;
    await api.BackendApi.saveSettings(settings);
    const saves = [1, 12, 120].map((maxFrames) =>
      api.BackendApi.saveSettings({ ...settings, maxFrames }),
    );
    await expect(Promise.all(saves)).resolves.toHaveLength(3);
    expect(platform.shortcuts.has("CommandOrControl+Shift+A")).toBe(true);
  });

  it("refuses Escape before unregistering anything", async () => {
    await shortcut.registerCaptureShortcut("Alt+S");
    await expect(shortcut.registerCaptureShortcut("esc")).rejects.toThrow("Escape 是");
    expect(platform.calls).toEqual(["register Alt+S"]);
  });

  it("a press starts a selection, a release does nothing, a press during one resumes it", async () => {
    await shortcut.registerCaptureShortcut("Alt+S");
    platform.press("Alt+S", "Released");
    await flush();
    expect(platform.createdWindows).toEqual([]);
    platform.press("Alt+S");
    await flush();
    expect(platform.createdWindows).toHaveLength(2);
    platform.press("Alt+S");
    await flush();
    expect(platform.createdWindows).toHaveLength(2);
    expect(platform.createdWindows[1].visible).toBe(true); // the overlay: drawing started
  });

  it("announces a selection's result as region:selected and a cancel as an app:log line", async () => {
    platform.commands.capture_region_snapshot = () => ({ preview: "data:p" });
    shortcut.triggerRegionSelection();
    await flush();
    const id = platform.createdWindows[0].label.slice("region-toolbar-".length);
    const channel = `region-selection:${id}`;
    platform.deliver(channel, { action: "begin" });
    platform.deliver(channel, { action: "select", index: 0, x: 0, y: 0, width: 10, height: 10 });
    platform.deliver(channel, { action: "confirm", index: 0 });
    // The snapshot waits for the screen to settle after the overlays have gone.
    await vi.waitFor(() =>
      expect(platform.emitted.at(-1)).toEqual({
        event: "region:selected",
        payload: {
          region: { x: 0, y: 0, width: 10, height: 10, displayId: "Built-in" },
          preview: "data:p",
        },
      }),
    );

    platform.deliver("native:select-region", null); // no listener yet
    await shortcut.installNativeSelectListener();
    await shortcut.installNativeSelectListener();
    expect(platform.listenerCount("native:select-region")).toBe(1);
    platform.deliver("native:select-region", null);
    await flush();
    const next = platform.createdWindows[2].label.slice("region-toolbar-".length);
    platform.deliver(`region-selection:${next}`, { action: "cancel" });
    await flush();
    expect(platform.emitted.at(-1)).toEqual({
      event: "app:log",
      payload: "区域选择已取消：已取消区域选择",
    });
  });
});

describe("the menu listener", () => {
  it("is asked for once; a failed subscription rejects and is not retried", async () => {
    const listen = platform.listen.bind(platform);
    platform.listen = () => Promise.reject(new Error("no events"));
    await expect(shortcut.installNativeSelectListener()).rejects.toThrow("no events");
    platform.listen = listen;
    await shortcut.installNativeSelectListener();
    expect(platform.listenerCount("native:select-region")).toBe(0);
  });
});

describe("settings", () => {
  it("getSettings registers the stored shortcut and installs the menu listener", async () => {
    platform.commands.get_settings = () => ({ ...settings, captureShortcut: "Alt+Q" });
    await expect(api.BackendApi.getSettings()).resolves.toMatchObject({ captureShortcut: "Alt+Q" });
    expect(platform.shortcuts.has("Alt+Q")).toBe(true);
    expect(platform.listenerCount("native:select-region")).toBe(1);
  });

  it("a stored shortcut that cannot be registered still loads the settings and logs once", async () => {
    platform.commands.get_settings = () => ({ ...settings, captureShortcut: "Ctrl+Shift+F99" });
    platform.registerFailure = new Error('invalid shortcut "Ctrl+Shift+F99": unknown key "F99"');
    const failures = () => platform.emitted.filter((e) => e.event === "app:log");
    const told: string[] = [];
    const stop = api.BackendApi.onShortcutFailure((line) => told.push(line));
    for (let i = 0; i < 2; ++i) {
      await expect(api.BackendApi.getSettings()).resolves.toMatchObject({
        captureShortcut: "Ctrl+Shift+F99",
      });
    }
    expect(failures()).toEqual([
      {
        event: "app:log",
        payload: '框选快捷键注册失败：invalid shortcut "Ctrl+Shift+F99": unknown key "F99"',
      },
    ]);
    expect(told).toEqual([
      '框选快捷键注册失败：invalid shortcut "Ctrl+Shift+F99": unknown key "F99"',
    ]);
    stop();
    expect(platform.listenerCount("native:select-region")).toBe(1);

    // Once it registers, a later failure is told again.
    platform.registerFailure = null;
    await api.BackendApi.getSettings();
    platform.registerFailure = new Error("already taken");
    await api.BackendApi.getSettings();
    expect(failures().map((e) => e.payload)).toEqual([
      '框选快捷键注册失败：invalid shortcut "Ctrl+Shift+F99": unknown key "F99"',
      "框选快捷键注册失败：already taken",
    ]);
  });

  it("saveSettings registers the normalised shortcut, then stores it", async () => {
    platform.commands.save_settings = (args) => (args as { settings: AppSettings }).settings;
    const stored = await api.BackendApi.saveSettings({ ...settings, captureShortcut: "  " });
    expect(platform.calls).toEqual(["register CommandOrControl+Shift+A"]);
    expect(platform.invocations.at(-1)?.args).toEqual({
      settings: { ...settings, captureShortcut: "CommandOrControl+Shift+A" },
    });
    expect(stored.captureShortcut).toBe("CommandOrControl+Shift+A");
  });

  it("a shortcut that cannot be taken is not stored, and the one in use keeps working", async () => {
    platform.commands.get_settings = () => ({ ...settings, captureShortcut: "Alt+S" });
    platform.commands.save_settings = (args) => (args as { settings: AppSettings }).settings;
    await api.BackendApi.getSettings();
    platform.shortcuts.set("Alt+X", () => {}); // held by another program
    await expect(
      api.BackendApi.saveSettings({ ...settings, captureShortcut: "Alt+X", maxFrames: 9 }),
    ).rejects.toThrow(
      "框选快捷键 Alt+X 无法注册：shortcut is already registered: Alt+X。" +
        "其他设置已保存，快捷键仍为 Alt+S；请换一个组合键。",
    );
    // the other settings are stored, with the shortcut that still works
    expect(platform.invocations.at(-1)).toEqual({
      command: "save_settings",
      args: { settings: { ...settings, captureShortcut: "Alt+S", maxFrames: 9 } },
    });
    expect(platform.shortcuts.has("Alt+S")).toBe(true);
    platform.press("Alt+S");
    await flush();
    expect(platform.createdWindows).toHaveLength(2);
  });

  it("with no shortcut working, a refused one keeps the stored shortcut in the store", async () => {
    platform.commands.get_settings = () => ({ ...settings, captureShortcut: "Alt+S" });
    platform.commands.save_settings = (args) => (args as { settings: AppSettings }).settings;
    platform.registerFailure = new Error("taken");
    await api.BackendApi.getSettings();
    await expect(
      api.BackendApi.saveSettings({ ...settings, captureShortcut: "Alt+X" }),
    ).rejects.toThrow("taken");
    expect(platform.invocations.at(-1)?.args).toEqual({
      settings: { ...settings, captureShortcut: "Alt+S" },
    });
  });

  it("saveSettings sends nothing for Escape", async () => {
    platform.commands.save_settings = () => settings;
    await expect(
      api.BackendApi.saveSettings({ ...settings, captureShortcut: "Escape" }),
    ).rejects.toThrow("Escape 是区域选择的取消键");
    expect(platform.invocations).toEqual([]);
  });
});

describe("task output", () => {
  it.each([
    ["", 0],
    ["abc", 3],
    ["中文", 2],
    ["😀a", 3],
  ])("copyTaskOutput of %j counts %i UTF-16 units", async (text, copied) => {
    platform.commands.read_task_output = () => ({ text, path: "/out.txt" });
    platform.commands["plugin:clipboard-manager|write_text"] = () => null;
    await expect(api.BackendApi.copyTaskOutput(7)).resolves.toEqual({ copied, path: "/out.txt" });
    expect(platform.invocations.map((i) => [i.command, i.args])).toEqual([
      ["read_task_output", { taskId: 7 }],
      ["plugin:clipboard-manager|write_text", { text }],
    ]);
  });

  it("copyTaskOutput rejects when the clipboard fails", async () => {
    platform.commands.read_task_output = () => ({ text: "x", path: "/out.txt" });
    platform.commands["plugin:clipboard-manager|write_text"] = () => Promise.reject("no clipboard");
    await expect(api.BackendApi.copyTaskOutput(1)).rejects.toBe("no clipboard");
  });

  it("openTaskOutput reports an opener failure as ok false", async () => {
    platform.commands.get_task = () => ({ outputPath: "/elsewhere/a.txt" });
    platform.commands["plugin:opener|open_path"] = () => Promise.reject("path not allowed");
    await expect(api.BackendApi.openTaskOutput(3)).resolves.toEqual({
      ok: false,
      error: "path not allowed",
      path: "/elsewhere/a.txt",
    });
    platform.commands["plugin:opener|open_path"] = () => null;
    await expect(api.BackendApi.openTaskOutput(3)).resolves.toEqual({
      ok: true,
      path: "/elsewhere/a.txt",
    });
  });

  it("openTaskOutput rejects when the task is unknown", async () => {
    platform.commands.get_task = () => Promise.reject("未找到任务 3");
    await expect(api.BackendApi.openTaskOutput(3)).rejects.toBe("未找到任务 3");
  });
});

describe("command entries", () => {
  it.each([
    ["screenRecording", "Privacy_ScreenCapture"],
    ["accessibility", "Privacy_Accessibility"],
  ] as const)("openPermissionSettings(%s) opens the %s pane", async (kind, pane) => {
    platform.commands["plugin:opener|open_url"] = () => null;
    await expect(api.BackendApi.openPermissionSettings(kind)).resolves.toEqual({ ok: true });
    expect(platform.invocations[0].args).toEqual({
      url: `x-apple.systempreferences:com.apple.preference.security?${pane}`,
    });
  });

  it("sends named arguments and passes rejections through unchanged", async () => {
    platform.commands.re_export_task = () => ({ outputPath: "/a.md", lineCount: 2 });
    platform.commands.pause_capture = () => Promise.reject("没有进行中的采集");
    await api.BackendApi.reExportTask(5, "markdown");
    expect(platform.invocations[0]).toEqual({
      command: "re_export_task",
      args: { taskId: 5, format: "markdown" },
    });
    await expect(api.BackendApi.pauseCapture()).rejects.toBe("没有进行中的采集");
    await api.BackendApi.listTasks().catch(() => {});
    expect(platform.invocations.at(-1)).toEqual({ command: "list_tasks", args: {} });
  });

  it("an unsubscribe is final, even before the registration completed", async () => {
    const seen: unknown[] = [];
    const early = api.BackendApi.onAppLog((line) => seen.push(["early", line]));
    early();
    const late = api.BackendApi.onAppLog((line) => seen.push(["late", line]));
    await flush();
    platform.deliver("app:log", "one");
    late();
    platform.deliver("app:log", "two");
    expect(seen).toEqual([["late", "one"]]);
    expect(platform.listenerCount("app:log")).toBe(0);
  });
});
