import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAppStore, type AppStoreApi } from "../backend/appStore";
import { MainWindowController } from "./mainWindow";
import {
  builtinPreset,
  createFakeBackend,
  deferred,
  denied,
  granted,
  makeTask,
  messages,
  progress,
  storedSettings,
  userPreset,
  type FakeBackend,
} from "./testSupport";

let fake: FakeBackend;
let store: AppStoreApi;
let controller: MainWindowController;

const flush = () => vi.advanceTimersByTimeAsync(0);
const log = () => messages(store.getState().log);
const state = () => controller.getState();

async function startWindow() {
  controller.start(window);
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = createFakeBackend();
  store = createAppStore();
  controller = new MainWindowController(fake.backend, store);
});

afterEach(() => {
  controller.stop();
  vi.useRealTimers();
});

describe("start-up", () => {
  it("loads presets, tasks, permissions and settings", async () => {
    await startWindow();
    expect(store.getState().presets).toEqual([builtinPreset, userPreset]);
    expect(store.getState().tasks.map((t) => t.id)).toEqual([2, 1]);
    expect(store.getState().permissions).toEqual(granted);
    expect(state()).toMatchObject({
      platformName: "macos",
      direction: "down",
      maxFrames: 30,
      scrollUnits: 0,
      captureShortcut: "CommandOrControl+Shift+S",
      onboardingCompleted: true,
      captureRegion: storedSettings.lastRegion,
      selectedPresetId: 1,
      bannerText: "",
    });
    expect(state().presetDraft.name).toBe("聊天记录 copy");
    expect(log()).toEqual([]);
  });

  it("shows the failure in the banner and keeps the initial state", async () => {
    fake.api.getSettings.mockRejectedValue("shortcut already taken");
    await startWindow();
    expect(state().bannerText).toBe("初始化失败：设置：shortcut already taken");
    expect(state().captureRegion).toEqual({ x: 100, y: 100, width: 800, height: 600 });
    expect(state().direction).toBe("up");
    expect(log()).toEqual([]);
    // the other parts have loaded
    expect(store.getState().tasks).toHaveLength(2);
    expect(state().platformName).toBe("macos");
  });

  it("loads every part on its own and names the parts that failed", async () => {
    const cases = [
      { fail: "listTasksChecked", part: "任务记录" },
      { fail: "listPresetsChecked", part: "采集模板" },
      { fail: "nativeBackendPing", part: "本机能力" },
      { fail: "checkPermissions", part: "权限状态" },
    ] as const;
    for (const { fail, part } of cases) {
      fake = createFakeBackend();
      store = createAppStore();
      controller = new MainWindowController(fake.backend, store);
      fake.api[fail].mockRejectedValue("Invalid column type Text at index: 5, name: region_x");
      await startWindow();
      expect(state().bannerText, part).toBe(
        `初始化失败：${part}：Invalid column type Text at index: 5, name: region_x`,
      );
      if (fail !== "listTasksChecked") expect(store.getState().tasks, part).toHaveLength(2);
      if (fail !== "listPresetsChecked") expect(store.getState().presets, part).toHaveLength(2);
      if (fail !== "nativeBackendPing") expect(state().platformName, part).toBe("macos");
      if (fail !== "checkPermissions") expect(store.getState().permissions, part).toEqual(granted);
      expect(state().direction, part).toBe("down");
      controller.stop();
    }
  });

  it("logs each row the core could not read and shows their count once", async () => {
    const unreadable = [{ id: 3, error: "Invalid column type Text at index: 5, name: region_x" }];
    fake.api.listTasksChecked.mockResolvedValue({ tasks: [makeTask(2)], unreadable });
    fake.api.listPresetsChecked.mockResolvedValue({
      presets: [userPreset],
      unreadable: [{ id: 1, error: "Invalid column type Text at index: 8, name: is_builtin" }],
    });
    await startWindow();
    expect(store.getState().tasks).toEqual([makeTask(2)]);
    expect(state().selectedPresetId).toBe(7);
    expect(state().bannerText).toBe(
      "有记录无法读取，已略过：任务记录 1 条，采集模板 1 个（详见活动日志）",
    );
    expect([...log()].sort()).toEqual([
      "任务记录 3 无法读取，已略过：Invalid column type Text at index: 5, name: region_x",
      "采集模板 1 无法读取，已略过：Invalid column type Text at index: 8, name: is_builtin",
    ]);
    // the next reload with the same rows says nothing again
    controller.setState({ bannerText: "" });
    await controller.reloadAll();
    expect(state().bannerText).toBe("");
    expect(log()).toHaveLength(2);
  });

  it("keeps a chosen preset and the default region when none is stored", async () => {
    fake.api.getSettings.mockResolvedValue({ ...storedSettings, lastRegion: null });
    fake.api.nativeBackendPing.mockResolvedValue({ version: "1.1.0", platform: "" });
    controller.setState({ selectedPresetId: 7 });
    await startWindow();
    expect(state().selectedPresetId).toBe(7);
    expect(state().presetDraft.name).toBe("我的模板");
    expect(state().captureRegion).toEqual({ x: 100, y: 100, width: 800, height: 600 });
    expect(state().platformName).toBe("unknown");
  });

  // A stored value past the field would make every frame's scroll endless.
  it.each([
    [12, 12],
    [1000, 1000],
    [1001, 1000],
    [1e15, 1000],
    [2.7, 2],
    [-5, 0],
    [Number.NaN, 0],
  ])("reads stored scroll units %s as %s and starts with them", async (stored, shown) => {
    fake.api.getSettings.mockResolvedValue({ ...storedSettings, scrollUnits: stored });
    await startWindow();
    expect(state().scrollUnits).toBe(shown);
    expect(controller.buildCaptureOptions().scrollUnits).toBe(shown > 0 ? shown : undefined);
  });

  it("shows a shortcut refused while loading in the banner", async () => {
    fake.api.getSettings.mockImplementation(async () => {
      fake.emitShortcutFailure("框选快捷键注册失败：already taken");
      return { ...storedSettings };
    });
    await startWindow();
    expect(state().bannerText).toBe("框选快捷键注册失败：already taken");
    expect(store.getState().presets).toHaveLength(2);
  });

  it("logs progress events, app notices and stops listening on stop", async () => {
    await startWindow();
    fake.emitProgress(progress("running"));
    fake.emitProgress(progress("paused", { message: "已自动暂停" }));
    fake.emitAppLog("已恢复 2 个中断任务；部分 TXT 输出已保留");
    expect(log()).toEqual([
      "已恢复 2 个中断任务；部分 TXT 输出已保留",
      "采集已暂停：2 帧，9 行 · 已自动暂停",
      "采集进行中：2 帧，9 行",
    ]);
    expect(store.getState().progress?.status).toBe("paused");
    controller.stop();
    expect(fake.listenerCount()).toBe(0);
    expect(controller.isPermissionTimerRunning()).toBe(false);
  });
});

describe("the capture start", () => {
  it("counts down five seconds, then captures and shows the new task", async () => {
    await startWindow();
    const run = deferred<{ taskId: number; outputPath: string }>();
    fake.api.startCapture.mockReturnValue(run.promise);
    const flow = controller.startCaptureFlow();
    await flush();
    expect(state()).toMatchObject({ countdown: 5, busyAction: "capture", startInFlight: true });
    expect(controller.derived().capturing).toBe(true);
    await vi.advanceTimersByTimeAsync(4000);
    expect(state().countdown).toBe(1);
    expect(fake.api.startCapture).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.api.startCapture).toHaveBeenCalledWith({
      region: storedSettings.lastRegion,
      direction: "down",
      presetId: 1,
      appLabel: "聊天记录",
      maxFrames: 30,
    });
    expect(state()).toMatchObject({ countdown: 0, busyAction: "capture" });

    fake.emitProgress(progress("running"));
    expect(controller.derived()).toMatchObject({ capturing: true, canStart: false });
    fake.emitProgress(progress("completed"));
    run.resolve({ taskId: 5, outputPath: "/data/exports/task-5.txt" });
    await flow;
    expect(state()).toMatchObject({
      selectedTaskId: 5,
      currentPage: "result",
      busyAction: null,
      startInFlight: false,
      countdown: 0,
    });
    expect(fake.api.listTasks).toHaveBeenCalledTimes(2);
    expect(log().slice(0, 2)).toEqual([
      "采集文件已生成：/data/exports/task-5.txt",
      "采集已完成：2 帧，9 行",
    ]);
    expect(log().filter((l) => l.startsWith("采集将在"))).toEqual([
      "采集将在 1 秒后开始",
      "采集将在 2 秒后开始",
      "采集将在 3 秒后开始",
      "采集将在 4 秒后开始",
      "采集将在 5 秒后开始",
    ]);
  });

  it.each([
    [2300, 3],
    [4500, 1],
  ])("cancelled at %i ms, releases the controls at once and never starts", async (at, shown) => {
    await startWindow();
    void controller.startCaptureFlow();
    await vi.advanceTimersByTimeAsync(at);
    expect(state().countdown).toBe(shown);
    await controller.endOrCancelCountdown();
    expect(state().countdown).toBe(0);
    expect(controller.derived().capturing).toBe(false);
    // not at the end of the running second: no timer has run since the cancel
    await flush();
    expect(state()).toMatchObject({ busyAction: null, startInFlight: false, countdown: 0 });
    expect(controller.derived().canStart).toBe(true);
    expect(log()[0]).toBe("采集倒计时已取消");
    await vi.advanceTimersByTimeAsync(10000);
    expect(fake.api.startCapture).not.toHaveBeenCalled();
    expect(fake.api.cancelCapture).not.toHaveBeenCalled();
  });

  it.each([
    ["a missing permission", async () => ({ ...denied })],
    [
      "a failed check",
      async () => {
        throw "check failed";
      },
    ],
  ])("is blocked by %s", async (_name, answer) => {
    await startWindow();
    fake.api.checkPermissions.mockImplementation(answer);
    await controller.startCaptureFlow();
    expect(log()[0]).toBe(
      "采集已阻止：请先确认屏幕录制和辅助功能可用，再回到 BrindleMoss 点击重新检查",
    );
    expect(state()).toMatchObject({ countdown: 0, busyAction: null, startInFlight: false });
    expect(fake.api.startCapture).not.toHaveBeenCalled();
  });

  it("shows a failed run in the banner", async () => {
    await startWindow();
    fake.api.startCapture.mockRejectedValue("已有采集任务正在运行");
    const flow = controller.startCaptureFlow();
    await vi.advanceTimersByTimeAsync(5000);
    await flow;
    expect(state().bannerText).toBe("采集失败：已有采集任务正在运行");
    expect(log()[0]).toBe("采集失败：已有采集任务正在运行");
    expect(state()).toMatchObject({ currentPage: "capture", busyAction: null });
  });

  it("reads the presets again when the chosen one is gone, and the next start has one", async () => {
    await startWindow();
    expect(state().selectedPresetId).toBe(1);
    fake.api.startCapture.mockRejectedValueOnce("未找到采集模板");
    const restored = { ...builtinPreset, id: 9 };
    fake.api.listPresets.mockResolvedValue([restored]);
    const flow = controller.startCaptureFlow();
    await vi.advanceTimersByTimeAsync(5000);
    await flow;
    expect(state().bannerText).toBe("采集失败：未找到采集模板");
    expect(store.getState().presets).toEqual([restored]);
    expect(state().selectedPresetId).toBe(9);
  });

  it("runs one start flow at a time and clears the banner first", async () => {
    await startWindow();
    controller.setState({ bannerText: "old" });
    void controller.startCaptureFlow();
    expect(state().bannerText).toBe("");
    void controller.startCaptureFlow();
    await vi.advanceTimersByTimeAsync(6000);
    expect(fake.api.startCapture).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      { scrollUnits: 0, maxFrames: 0, selectedPresetId: 7 },
      { presetId: 7, appLabel: "我的模板", maxFrames: 0 },
    ],
    [
      { scrollUnits: 12, maxFrames: 5, selectedPresetId: 99 },
      { presetId: 99, maxFrames: 5, scrollUnits: 12 },
    ],
    [{ scrollUnits: 0, maxFrames: 0, selectedPresetId: null }, { maxFrames: 0 }],
  ])("builds the options from %o", async (page, expected) => {
    await startWindow();
    controller.setState(page);
    expect(controller.buildCaptureOptions()).toEqual({
      region: storedSettings.lastRegion,
      direction: "down",
      ...expected,
    });
  });
});

describe("pause, resume and end", () => {
  it("holds the control flag while a request runs, beside the busy capture", async () => {
    await startWindow();
    fake.emitProgress(progress("running"));
    controller.setState({ bannerText: "old" });
    const answer = deferred<{ ok?: boolean }>();
    fake.api.pauseCapture.mockReturnValue(answer.promise);
    const pause = controller.runControlAction("暂停", () => fake.backend.pauseCapture());
    expect(state()).toMatchObject({ controlAction: "暂停", bannerText: "" });
    await controller.runControlAction("继续", () => fake.backend.resumeCapture());
    expect(fake.api.resumeCapture).not.toHaveBeenCalled();
    answer.resolve({ ok: true });
    await pause;
    expect(state().controlAction).toBeNull();
    expect(log()[0]).toBe("已请求暂停采集");

    await controller.runControlAction("继续", () => fake.backend.resumeCapture());
    await controller.endOrCancelCountdown();
    expect(fake.api.cancelCapture).toHaveBeenCalledTimes(1);
    expect(log().slice(0, 2)).toEqual(["已请求结束采集", "已请求继续采集"]);
  });

  it.each([
    ["ok false", async () => ({ ok: false }), "本机采集引擎未接受操作"],
    ["no ok", async () => ({}), "本机采集引擎未接受操作"],
    [
      "a rejection",
      async () => {
        throw "当前没有运行中的采集";
      },
      "当前没有运行中的采集",
    ],
  ])("reports %s as a failure", async (_name, answer, error) => {
    await startWindow();
    fake.api.pauseCapture.mockImplementation(answer);
    await controller.runControlAction("暂停", () => fake.backend.pauseCapture());
    expect(state().bannerText).toBe(`暂停采集失败：${error}`);
    expect(log()[0]).toBe(`暂停采集失败：${error}`);
    expect(state().controlAction).toBeNull();
  });
});

describe("regions", () => {
  it("applies a chosen region, stores it and starts the countdown", async () => {
    await startWindow();
    const selection = deferred<{
      region: typeof storedSettings.lastRegion & object;
      preview?: string;
    }>();
    fake.api.selectRegion.mockReturnValue(selection.promise as never);
    const choose = controller.chooseRegion();
    expect(state().busyAction).toBe("region");
    const region = { x: 1, y: 2, width: 640, height: 480, displayId: "1" };
    selection.resolve({ region, preview: "data:image/png;base64,AAAA" });
    await flush();
    expect(state()).toMatchObject({
      captureRegion: region,
      regionPreview: "data:image/png;base64,AAAA",
      countdown: 5,
      busyAction: "capture",
    });
    expect(fake.api.saveSettings).toHaveBeenCalledWith({
      defaultDirection: "down",
      maxFrames: 30,
      scrollUnits: 0,
      captureShortcut: "CommandOrControl+Shift+S",
      onboardingCompleted: true,
      lastRegion: region,
    });
    expect(log()).toContain("已选择区域: 1,2 640x480");
    await vi.advanceTimersByTimeAsync(5000);
    await choose;
    expect(fake.api.startCapture.mock.calls[0][0].region).toEqual(region);
  });

  it("logs a cancelled selection and stores nothing", async () => {
    await startWindow();
    fake.api.selectRegion.mockRejectedValue("已取消区域选择");
    await controller.chooseRegion();
    expect(log()[0]).toBe("区域选择已取消：已取消区域选择");
    expect(state().busyAction).toBeNull();
    expect(fake.api.saveSettings).not.toHaveBeenCalled();
  });

  it("applies a selection during a run without a second start", async () => {
    await startWindow();
    fake.emitProgress(progress("running"));
    const region = { x: 5, y: 6, width: 70, height: 80 };
    fake.emitRegionSelected({ region });
    await flush();
    expect(state().captureRegion).toEqual(region);
    expect(log()[0]).toBe("已有采集流程在进行，自动开始已跳过。");
    expect(state().countdown).toBe(0);

    // after the run has ended, the next selection counts down again
    fake.emitProgress(progress("cancelled"));
    fake.emitRegionSelected({ region });
    await flush();
    expect(state().countdown).toBe(5);
  });

  it("skips the auto-start during a countdown", async () => {
    await startWindow();
    void controller.startCaptureFlow();
    await flush();
    fake.emitRegionSelected({ region: { x: 5, y: 6, width: 70, height: 80 } });
    await flush();
    expect(log()[0]).toBe("已有采集流程在进行，自动开始已跳过。");
  });

  it("keeps the region shown but starts nothing when it cannot be stored", async () => {
    await startWindow();
    fake.api.saveSettings.mockRejectedValue("database is locked");
    const region = { x: 5, y: 6, width: 70, height: 80 };
    fake.emitRegionSelected({ region, preview: "data:image/png;base64,BBBB" });
    await flush();
    expect(state()).toMatchObject({
      captureRegion: region,
      regionPreview: "data:image/png;base64,BBBB",
      countdown: 0,
      bannerText: "设置保存失败：database is locked",
    });
    expect(log()).not.toContain("已选择区域: 5,6 70x80");
  });

  it("takes the demo window's region without a preview or a countdown", async () => {
    await startWindow();
    controller.setState({ regionPreview: "data:image/png;base64,AAAA" });
    await controller.openDemoAction();
    expect(state()).toMatchObject({
      captureRegion: { x: 80, y: 80, width: 520, height: 700, displayId: "1" },
      regionPreview: null,
      countdown: 0,
      busyAction: null,
    });
    expect(log()[0]).toBe("已选择区域: 80,80 520x700");

    fake.api.openDemoTarget.mockRejectedValue("window exists");
    await controller.openDemoAction();
    expect(log()[0]).toBe("示例窗口打开失败：window exists");
    expect(state().busyAction).toBeNull();
  });

  it("ignores gated actions while another runs", async () => {
    await startWindow();
    const selection = deferred<never>();
    fake.api.selectRegion.mockReturnValue(selection.promise);
    void controller.chooseRegion();
    await controller.openDemoAction();
    await controller.requestPermissionAction("accessibility");
    await controller.savePresetDraft();
    await controller.pingBackend();
    await controller.refreshDiagnostics();
    expect(fake.api.openDemoTarget).not.toHaveBeenCalled();
    expect(fake.api.requestPermission).not.toHaveBeenCalled();
    expect(fake.api.savePreset).not.toHaveBeenCalled();
    expect(fake.api.getNativeDiagnostics).not.toHaveBeenCalled();
    expect(fake.api.nativeBackendPing).toHaveBeenCalledTimes(1);
  });
});

describe("the permission watch", () => {
  it("re-checks every five seconds until both are granted, and restarts", async () => {
    fake.api.checkPermissions.mockResolvedValue({ ...denied });
    await startWindow();
    expect(controller.isPermissionTimerRunning()).toBe(true);
    const calls = () => fake.api.checkPermissions.mock.calls.length;
    const before = calls();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls()).toBe(before + 1);

    fake.api.checkPermissions.mockResolvedValue({ ...granted });
    await vi.advanceTimersByTimeAsync(5000);
    expect(controller.isPermissionTimerRunning()).toBe(false);
    const stopped = calls();
    await vi.advanceTimersByTimeAsync(20000);
    expect(calls()).toBe(stopped);

    // a focus finds a permission withdrawn: the timer runs again
    fake.api.checkPermissions.mockResolvedValue({ ...denied });
    window.dispatchEvent(new Event("focus"));
    await flush();
    expect(calls()).toBe(stopped + 1);
    expect(controller.isPermissionTimerRunning()).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls()).toBe(stopped + 2);
  });

  it("re-checks on focus and visibility only while the page is visible", async () => {
    await startWindow();
    const calls = () => fake.api.checkPermissions.mock.calls.length;
    const before = calls();
    const visibility = vi.spyOn(document, "visibilityState", "get");
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("focus"));
    expect(calls()).toBe(before + 2);
    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    window.dispatchEvent(new Event("focus"));
    expect(calls()).toBe(before + 2);
  });

  it("logs a loud re-check and its failure", async () => {
    await startWindow();
    const answer = deferred<typeof denied>();
    fake.api.checkPermissions.mockReturnValue(answer.promise);
    const check = controller.recheckPermissions(false);
    expect(state().permissionRecheckBusy).toBe(true);
    answer.resolve({ screenRecording: "granted", accessibility: "denied" });
    await check;
    expect(state().permissionRecheckBusy).toBe(false);
    expect(log()[0]).toBe("权限状态：屏幕录制已授权，辅助功能未授权");

    fake.api.checkPermissions.mockRejectedValue(new Error("tcc unavailable"));
    expect(await controller.recheckPermissions(false)).toBeNull();
    expect(log()[0]).toBe("权限检查失败：tcc unavailable");
    expect(state().permissionRecheckBusy).toBe(false);
    expect(await controller.recheckPermissions(true)).toBeNull();
    expect(log()[0]).toBe("权限检查失败：tcc unavailable");
  });

  it.each([
    [
      "macos",
      denied,
      false,
      ["辅助功能请求结果：仍未授权", "已打开辅助功能设置；回到 BrindleMoss 后会自动重新检查"],
    ],
    [
      "linux",
      denied,
      false,
      [
        "输入控制请求结果：仍未授权",
        "输入控制未就绪；请打开诊断查看 WebView2、OCR 语言包或桌面采集能力。",
      ],
    ],
    ["macos", granted, true, ["辅助功能请求结果：已授权"]],
  ])("requests a permission on %s", async (platform, status, answer, lines) => {
    fake.api.nativeBackendPing.mockResolvedValue({ version: "1.1.0", platform });
    await startWindow();
    fake.api.checkPermissions.mockResolvedValue({ ...status });
    fake.api.requestPermission.mockResolvedValue({ granted: answer });
    const request = controller.requestPermissionAction("accessibility");
    expect(state().busyAction).toBe("accessibility");
    await request;
    expect(fake.api.requestPermission).toHaveBeenCalledWith("accessibility");
    expect(log().slice(0, lines.length).reverse()).toEqual(lines);
    expect(fake.api.openPermissionSettings).toHaveBeenCalledTimes(
      platform === "macos" && status === denied ? 1 : 0,
    );
    expect(state().busyAction).toBeNull();
  });

  it("logs a refused permission request", async () => {
    await startWindow();
    fake.api.requestPermission.mockRejectedValue("采集进行中，不能请求权限");
    await controller.requestPermissionAction("screenRecording");
    expect(log()[0]).toBe("权限请求失败：采集进行中，不能请求权限");
    expect(state().busyAction).toBeNull();
  });
});

describe("settings and presets", () => {
  it("sends all six settings keys and reports a failed save", async () => {
    await startWindow();
    controller.saveCurrentSettings({ maxFrames: 0 });
    expect(fake.api.saveSettings).toHaveBeenLastCalledWith({
      defaultDirection: "down",
      maxFrames: 0,
      scrollUnits: 0,
      captureShortcut: "CommandOrControl+Shift+S",
      onboardingCompleted: true,
      lastRegion: storedSettings.lastRegion,
    });
    fake.api.saveSettings.mockRejectedValue(
      new Error("Escape 是区域选择的取消键，不能设为框选快捷键"),
    );
    controller.saveCurrentSettings({ captureShortcut: "esc" });
    await flush();
    expect(state().bannerText).toBe("设置保存失败：Escape 是区域选择的取消键，不能设为框选快捷键");
    expect(log()[0]).toBe("设置保存失败：Escape 是区域选择的取消键，不能设为框选快捷键");
    // the stored result is not copied back
    expect(state().maxFrames).toBe(30);
  });

  it("makes the draft follow the chosen preset, built-ins as a copy", async () => {
    await startWindow();
    expect(state().presetDraft).toEqual({
      name: "聊天记录 copy",
      overlapPx: 80,
      renderDelayMs: 800,
      rowMergeThreshold: 15,
      confidenceThreshold: 0.5,
      scrollChunk: 5,
      maxEmptyFrames: 5,
    });
    controller.setState({ selectedPresetId: 7 });
    expect(state().presetDraft).toMatchObject({ name: "我的模板", overlapPx: 40 });
    // editing the draft does not bring the preset back
    controller.setState({ presetDraft: { ...state().presetDraft, name: "新名字" } });
    expect(state().presetDraft.name).toBe("新名字");
    // an id not in the list leaves the draft alone
    controller.setState({ selectedPresetId: 99 });
    expect(state().presetDraft.name).toBe("新名字");
  });

  it("saves the draft as a preset and selects it", async () => {
    await startWindow();
    const saved = { ...userPreset, id: 9, name: "聊天记录 copy" };
    fake.api.savePreset.mockResolvedValue(saved);
    fake.api.listPresets.mockResolvedValue([builtinPreset, userPreset, saved]);
    const save = controller.savePresetDraft();
    expect(state().busyAction).toBe("preset");
    await save;
    expect(fake.api.savePreset).toHaveBeenCalledWith(
      expect.objectContaining({ name: "聊天记录 copy", overlapPx: 80 }),
    );
    expect(store.getState().presets).toHaveLength(3);
    expect(state()).toMatchObject({ selectedPresetId: 9, busyAction: null });
    expect(state().presetDraft.name).toBe("聊天记录 copy");
    expect(log()[0]).toBe("已保存模板：聊天记录 copy");
  });

  it.each([
    ["the save", "savePreset"],
    ["the reload", "listPresets"],
  ] as const)(
    "logs a failure of %s and keeps it for the drawer, not the banner",
    async (_name, entry) => {
      await startWindow();
      fake.api[entry].mockRejectedValue("预设名称不能为空");
      await controller.savePresetDraft();
      expect(log()[0]).toBe("保存模板失败：预设名称不能为空");
      expect(state()).toMatchObject({
        bannerText: "",
        presetError: "保存模板失败：预设名称不能为空",
        selectedPresetId: 1,
        busyAction: null,
      });
    },
  );

  it("pings the backend and refreshes the diagnostics", async () => {
    await startWindow();
    fake.api.nativeBackendPing.mockResolvedValue({ version: "0.9.0", platform: "" });
    await controller.pingBackend();
    expect(log()[0]).toBe("本机能力正常：0.9.0 · unknown");
    fake.api.nativeBackendPing.mockRejectedValue("no backend");
    await controller.pingBackend();
    expect(log()[0]).toBe("本机能力异常：no backend");

    const report = {
      platform: "macos",
      appDataDir: "/data",
      displayCount: 2,
      checks: [
        { name: "screen", status: "ok", detail: "" },
        { name: "ocr", status: "warning", detail: "" },
      ],
    };
    fake.api.getNativeDiagnostics.mockResolvedValue(report);
    await controller.refreshDiagnostics();
    expect(log()[0]).toBe("诊断完成：screen:ok，ocr:warning");
    fake.api.getNativeDiagnostics.mockRejectedValue("boom");
    await controller.refreshDiagnostics();
    expect(log()[0]).toBe("诊断失败：boom");
    expect(state()).toMatchObject({ lastDiagnostics: report, busyAction: null });
  });
});
