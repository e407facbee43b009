// The main window's page state and its flows. Handlers always read the
// current state, so late answers act on what the page holds when they arrive.
import type { BackendApiType as BackendApi, UnreadableRow } from "../backend/backendApi";
import type { AppStoreApi, AppStoreState } from "../backend/appStore";
import { errorText } from "../backend/errorText";
import type {
  CaptureOptions,
  CaptureProgress,
  NativeDiagnostics,
  PermissionKind,
  PermissionStatus,
  Preset,
  PresetInput,
  Region,
  RegionSelectionResult,
} from "../backend/types";
import { defaultRegion } from "../selection/defaultRegion";
import {
  captureStatusLabel,
  permissionLabel,
  permissionWord,
  platformTextsFor,
  type PlatformTexts,
} from "./platformTexts";

export type BusyAction =
  | "region"
  | "capture"
  | "demo"
  | "screenRecording"
  | "accessibility"
  | "preset"
  | "diagnostics"
  | "ping";

export type ControlLabel = "暂停" | "继续" | "结束";
export type DrawerMode = "settings" | "diagnostics";
export type MainPage = "capture" | "result";

export interface MainWindowState {
  captureRegion: Region;
  regionPreview: string | null;
  direction: string;
  maxFrames: number;
  scrollUnits: number;
  captureShortcut: string;
  onboardingCompleted: boolean;
  selectedPresetId: number | null;
  presetDraft: PresetInput;
  busyAction: BusyAction | null;
  controlAction: ControlLabel | null;
  permissionRecheckBusy: boolean;
  countdown: number;
  countdownCancelled: boolean;
  startInFlight: boolean;
  platformName: string;
  selectedTaskId: number | null;
  currentPage: MainPage;
  drawerMode: DrawerMode | null;
  bannerText: string;
  advancedOpen: boolean;
  activityLogOpen: boolean;
  lastDiagnostics: NativeDiagnostics | null;
  // the last failed preset save, shown in the drawer beside the button
  presetError: string;
}

export interface SettingsChanges {
  direction?: string;
  maxFrames?: number;
  scrollUnits?: number;
  captureShortcut?: string;
}

export interface DerivedState {
  permissionsReady: boolean;
  captureStatus: string;
  capturing: boolean;
  canStart: boolean;
  platformTexts: PlatformTexts;
  templateName: string | null;
}

export const PERMISSION_POLL_MS = 5000;
export const COUNTDOWN_SECONDS = 5;
// The most wheel units a frame scrolls, as the settings field and the core allow.
export const MAX_SCROLL_UNITS = 1000;

// Stored scroll units as the settings field can show them: a whole number from 0 (calibrate)
// to MAX_SCROLL_UNITS.
export function boundedScrollUnits(units: number): number {
  if (!Number.isFinite(units) || units <= 0) return 0;
  return Math.min(MAX_SCROLL_UNITS, Math.trunc(units));
}

// The core's refusal of a start whose preset no longer exists.
const PRESET_NOT_FOUND = "未找到采集模板";

// The selected preset while it is still listed; otherwise the first listed one, or none.
export function keptPresetId(presets: Preset[], selected: number | null): number | null {
  if (selected !== null && presets.some((p) => p.id === selected)) return selected;
  return presets.length > 0 ? presets[0].id : null;
}

export function initialPresetDraft(): PresetInput {
  return {
    name: "自定义模板",
    overlapPx: 80,
    renderDelayMs: 800,
    rowMergeThreshold: 15,
    confidenceThreshold: 0.5,
    scrollChunk: 5,
    maxEmptyFrames: 5,
  };
}

export function initialMainWindowState(): MainWindowState {
  return {
    captureRegion: { ...defaultRegion },
    regionPreview: null,
    direction: "up",
    maxFrames: 0,
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    selectedPresetId: null,
    presetDraft: initialPresetDraft(),
    busyAction: null,
    controlAction: null,
    permissionRecheckBusy: false,
    countdown: 0,
    countdownCancelled: false,
    startInFlight: false,
    platformName: "unknown",
    selectedTaskId: null,
    currentPage: "capture",
    drawerMode: null,
    bannerText: "",
    advancedOpen: false,
    activityLogOpen: false,
    lastDiagnostics: null,
    presetError: "",
  };
}

export function arePermissionsReady(permissions: PermissionStatus | null | undefined): boolean {
  return (
    !!permissions &&
    permissions.screenRecording === "granted" &&
    permissions.accessibility === "granted"
  );
}

export function deriveState(state: MainWindowState, store: AppStoreState): DerivedState {
  const permissionsReady = arePermissionsReady(store.permissions);
  const captureStatus = store.progress ? store.progress.status : "idle";
  const active = captureStatus === "running" || captureStatus === "paused";
  const preset = store.presets.find((p) => p.id === state.selectedPresetId);
  return {
    permissionsReady,
    captureStatus,
    capturing: active || state.countdown > 0,
    canStart: permissionsReady && state.busyAction === null && !active,
    platformTexts: platformTextsFor(state.platformName),
    templateName: preset ? preset.name : null,
  };
}

export function draftFromPreset(preset: Preset): PresetInput {
  return {
    name: preset.isBuiltin ? `${preset.name} copy` : preset.name,
    overlapPx: preset.overlapPx,
    renderDelayMs: preset.renderDelayMs,
    rowMergeThreshold: preset.rowMergeThreshold,
    confidenceThreshold: preset.confidenceThreshold,
    scrollChunk: preset.scrollChunk,
    maxEmptyFrames: preset.maxEmptyFrames,
  };
}

/** A wait of `ms` that `wake` ends early. */
function wakeableSleep(ms: number): { done: Promise<void>; wake: () => void } {
  let wake = () => {};
  const done = new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    wake = () => {
      clearTimeout(timer);
      resolve();
    };
  });
  return { done, wake };
}

type Listener = () => void;

export class MainWindowController {
  private state: MainWindowState = initialMainWindowState();
  private readonly listeners = new Set<Listener>();
  private readonly cleanups: Array<() => void> = [];
  private permissionTimer: ReturnType<typeof setInterval> | null = null;
  private watching = false;
  private draftSource: { presets: Preset[]; id: number | null } | null = null;
  // Counts applied regions, so that a reload keeps a region applied while it was under way.
  private regionsApplied = 0;
  // The rest of a start flow whose run has ended (the reload after it), while it lasts.
  private endingFlow: Promise<void> | null = null;
  // Ends the countdown's running second at once when the user cancels it.
  private wakeCountdown: (() => void) | null = null;

  constructor(
    readonly api: BackendApi,
    readonly store: AppStoreApi,
  ) {}

  getState = (): MainWindowState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  derived(): DerivedState {
    return deriveState(this.state, this.store.getState());
  }

  setState(patch: Partial<MainWindowState>): void {
    this.state = { ...this.state, ...patch };
    this.syncPresetDraft();
    for (const listener of [...this.listeners]) listener();
  }

  private log(message: string): void {
    this.store.pushLog(message);
  }

  private fail(prefix: string, error: unknown): void {
    const text = `${prefix}${errorText(error)}`;
    this.setState({ bannerText: text });
    this.log(text);
  }

  // The draft follows the chosen preset whenever the list or the choice changes.
  private syncPresetDraft(): void {
    const presets = this.store.getState().presets;
    const id = this.state.selectedPresetId;
    const source = this.draftSource;
    if (source && source.presets === presets && source.id === id) return;
    this.draftSource = { presets, id };
    const preset = presets.find((p) => p.id === id);
    if (preset) this.state = { ...this.state, presetDraft: draftFromPreset(preset) };
  }

  // Start-up: subscriptions, the initial load and the permission watch.
  start(win: Window = window): () => void {
    const api = this.api;
    this.cleanups.push(
      api.onCaptureProgress((progress: CaptureProgress) => {
        this.store.setProgress(progress);
        let line = `采集${captureStatusLabel(progress.status)}：${progress.frameCount} 帧，${progress.lineCount} 行`;
        if (progress.message) line += ` · ${progress.message}`;
        this.log(line);
      }),
      api.onRegionSelected((result: RegionSelectionResult) => {
        void this.applyRegionAndAutoStart(result);
      }),
      api.onAppLog((line: string) => {
        this.log(line);
      }),
      // a shortcut refused while loading must be seen, not only logged
      api.onShortcutFailure((line: string) => {
        this.setState({ bannerText: line });
      }),
      this.store.subscribe(() => {
        const before = this.state;
        this.syncPresetDraft();
        this.updatePermissionTimer();
        if (this.state !== before) for (const listener of [...this.listeners]) listener();
      }),
    );

    const onFocus = () => this.recheckIfVisible(win);
    const doc = win.document;
    win.addEventListener("focus", onFocus);
    doc.addEventListener("visibilitychange", onFocus);
    this.cleanups.push(() => {
      win.removeEventListener("focus", onFocus);
      doc.removeEventListener("visibilitychange", onFocus);
    });

    this.watching = true;
    this.updatePermissionTimer();

    this.reloadAll().catch((error: unknown) => {
      this.setState({ bannerText: `初始化失败：${errorText(error)}` });
    });
    return () => this.stop();
  }

  stop(): void {
    this.watching = false;
    this.updatePermissionTimer();
    while (this.cleanups.length > 0) this.cleanups.pop()?.();
  }

  isPermissionTimerRunning(): boolean {
    return this.permissionTimer !== null;
  }

  private recheckIfVisible(win: Window): void {
    if (win.document.visibilityState === "visible") void this.recheckPermissions(true);
  }

  private updatePermissionTimer(): void {
    const wanted = this.watching && !arePermissionsReady(this.store.getState().permissions);
    if (wanted && this.permissionTimer === null) {
      this.permissionTimer = setInterval(() => {
        void this.recheckPermissions(true);
      }, PERMISSION_POLL_MS);
    } else if (!wanted && this.permissionTimer !== null) {
      clearInterval(this.permissionTimer);
      this.permissionTimer = null;
    }
  }

  // Each part loads on its own: what arrives is applied, and the failure names the parts that
  // did not (their state is left as it was).
  reloadAll = async (): Promise<void> => {
    const api = this.api;
    const regionsBefore = this.regionsApplied;
    const [ping, presets, tasks, settings, permissions] = await Promise.allSettled([
      api.nativeBackendPing(),
      api.listPresetsChecked(),
      api.listTasksChecked(),
      api.getSettings(),
      api.checkPermissions(),
    ]);
    const failed: string[] = [];
    const failure = (part: string, result: PromiseRejectedResult) =>
      failed.push(`${part}：${errorText(result.reason)}`);
    if (presets.status === "fulfilled") this.store.setPresets(presets.value.presets);
    else failure("采集模板", presets);
    if (tasks.status === "fulfilled") this.store.setTasks(tasks.value.tasks);
    else failure("任务记录", tasks);
    if (permissions.status === "fulfilled") this.store.setPermissions(permissions.value);
    else failure("权限状态", permissions);
    const current = this.state;
    const patch: Partial<MainWindowState> = {};
    if (ping.status === "fulfilled") patch.platformName = ping.value.platform || "unknown";
    else failure("本机能力", ping);
    if (settings.status === "fulfilled") {
      const loaded = settings.value;
      Object.assign(patch, {
        direction: loaded.defaultDirection,
        maxFrames: loaded.maxFrames,
        scrollUnits: boundedScrollUnits(loaded.scrollUnits),
        captureShortcut: loaded.captureShortcut,
        onboardingCompleted: loaded.onboardingCompleted,
        captureRegion:
          this.regionsApplied === regionsBefore && loaded.lastRegion
            ? loaded.lastRegion
            : current.captureRegion,
      });
    } else failure("设置", settings);
    if (presets.status === "fulfilled") {
      const list = presets.value.presets;
      patch.selectedPresetId = keptPresetId(list, current.selectedPresetId);
    }
    this.setState(patch);
    this.reportUnreadable(
      presets.status === "fulfilled" ? presets.value.unreadable : [],
      tasks.status === "fulfilled" ? tasks.value.unreadable : [],
    );
    if (failed.length > 0) throw new Error(failed.join("；"));
  };

  // What was last reported of the rows that could not be read, so a reload says it once.
  private unreadableReported = "";

  // Rows the core left out of their lists: one log line each, and their count in the strip.
  private reportUnreadable(presets: UnreadableRow[], tasks: UnreadableRow[]): void {
    const key = JSON.stringify([presets, tasks]);
    if (key === this.unreadableReported) return;
    this.unreadableReported = key;
    for (const row of presets) this.log(`采集模板 ${row.id} 无法读取，已略过：${row.error}`);
    for (const row of tasks) this.log(`任务记录 ${row.id} 无法读取，已略过：${row.error}`);
    const counts: string[] = [];
    if (tasks.length > 0) counts.push(`任务记录 ${tasks.length} 条`);
    if (presets.length > 0) counts.push(`采集模板 ${presets.length} 个`);
    if (counts.length > 0)
      this.setState({ bannerText: `有记录无法读取，已略过：${counts.join("，")}（详见活动日志）` });
  }

  recheckPermissions = async (silent = false): Promise<PermissionStatus | null> => {
    if (!silent) this.setState({ permissionRecheckBusy: true });
    try {
      const status = await this.api.checkPermissions();
      this.store.setPermissions(status);
      if (!silent) {
        const texts = platformTextsFor(this.state.platformName);
        this.log(
          `权限状态：${texts.capturePermissionLabel}${permissionWord(status.screenRecording)}，` +
            `${texts.inputPermissionLabel}${permissionWord(status.accessibility)}`,
        );
      }
      return status;
    } catch (error) {
      this.log(`权限检查失败：${errorText(error)}`);
      return null;
    } finally {
      if (!silent) this.setState({ permissionRecheckBusy: false });
    }
  };

  requestPermissionAction = async (kind: PermissionKind): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: kind });
    try {
      const answer = await this.api.requestPermission(kind);
      const status = await this.recheckPermissions(true);
      const label = permissionLabel(platformTextsFor(this.state.platformName), kind);
      this.log(`${label}请求结果：${answer.granted ? "已授权" : "仍未授权"}`);
      if (!status || status[kind] !== "granted") {
        if (this.state.platformName === "macos") {
          await this.api.openPermissionSettings(kind);
          this.log(`已打开${label}设置；回到 BrindleMoss 后会自动重新检查`);
        } else {
          this.log(`${label}未就绪；请打开诊断查看 WebView2、OCR 语言包或桌面采集能力。`);
        }
      }
    } catch (error) {
      this.log(`权限请求失败：${errorText(error)}`);
    } finally {
      this.setState({ busyAction: null });
    }
  };

  // Returns false when the settings could not be stored; the region stays shown.
  applyRegion = async (result: RegionSelectionResult): Promise<boolean> => {
    const region = result.region;
    this.regionsApplied += 1;
    this.setState({ captureRegion: region, regionPreview: result.preview ?? null });
    const s = this.state;
    try {
      await this.api.saveSettings({
        defaultDirection: s.direction,
        maxFrames: s.maxFrames,
        scrollUnits: s.scrollUnits,
        captureShortcut: s.captureShortcut,
        onboardingCompleted: s.onboardingCompleted,
        lastRegion: region,
      });
    } catch (error) {
      this.fail("设置保存失败：", error);
      return false;
    }
    this.log(`已选择区域: ${region.x},${region.y} ${region.width}x${region.height}`);
    return true;
  };

  applyRegionAndAutoStart = async (result: RegionSelectionResult): Promise<void> => {
    if (!(await this.applyRegion(result))) return;
    if (this.derived().capturing) {
      this.log("已有采集流程在进行，自动开始已跳过。");
      return;
    }
    // A run that has just ended is still reloading the page: start once it is done.
    if (this.endingFlow) await this.endingFlow;
    await this.startCaptureFlow();
  };

  chooseRegion = async (): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: "region" });
    let result: RegionSelectionResult | null = null;
    try {
      result = await this.api.selectRegion();
    } catch (error) {
      this.log(`区域选择已取消：${errorText(error)}`);
    }
    this.setState({ busyAction: null });
    if (result) await this.applyRegionAndAutoStart(result);
  };

  openDemoAction = async (): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: "demo" });
    try {
      let region: Region;
      try {
        region = await this.api.openDemoTarget();
      } catch (error) {
        this.log(`示例窗口打开失败：${errorText(error)}`);
        return;
      }
      await this.applyRegion({ region });
    } finally {
      this.setState({ busyAction: null });
    }
  };

  saveCurrentSettings = (changes: SettingsChanges = {}): void => {
    const s = this.state;
    const settings = {
      defaultDirection: changes.direction ?? s.direction,
      maxFrames: changes.maxFrames ?? s.maxFrames,
      scrollUnits: changes.scrollUnits ?? s.scrollUnits,
      captureShortcut: changes.captureShortcut ?? s.captureShortcut,
      onboardingCompleted: s.onboardingCompleted,
      lastRegion: s.captureRegion,
    };
    let sent: Promise<unknown>;
    try {
      sent = this.api.saveSettings(settings);
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.catch((error: unknown) => this.fail("设置保存失败：", error));
  };

  startCaptureFlow = async (): Promise<void> => {
    this.setState({ bannerText: "" });
    if (this.state.busyAction !== null || this.state.startInFlight) return;
    let flowDone = () => {};
    const ending = new Promise<void>((resolve) => (flowDone = resolve));
    this.setState({ startInFlight: true, busyAction: "capture", countdownCancelled: false });
    try {
      const status = await this.recheckPermissions(true);
      if (!arePermissionsReady(status)) {
        const texts = platformTextsFor(this.state.platformName);
        this.log(
          `采集已阻止：请先确认${texts.capturePermissionLabel}和${texts.inputPermissionLabel}可用，再回到 BrindleMoss 点击重新检查`,
        );
        return;
      }
      const options = this.buildCaptureOptions();
      if ((await this.runCountdown(COUNTDOWN_SECONDS)) === "cancelled") {
        this.log("采集倒计时已取消");
        return;
      }
      try {
        const done = await this.api.startCapture(options).finally(() => {
          this.endingFlow = ending;
        });
        this.log(`采集文件已生成：${done.outputPath}`);
        await this.reloadAll();
        this.setState({ selectedTaskId: done.taskId, currentPage: "result" });
      } catch (error) {
        this.fail("采集失败：", error);
        // The chosen preset is gone: the list is read again, so the next start has one.
        if (errorText(error) === PRESET_NOT_FOUND) await this.reloadPresets();
      }
    } finally {
      this.endingFlow = null;
      this.setState({ startInFlight: false, countdown: 0, busyAction: null });
      flowDone();
    }
  };

  buildCaptureOptions(): CaptureOptions {
    const s = this.state;
    const options: CaptureOptions = {
      region: s.captureRegion,
      direction: s.direction,
      maxFrames: s.maxFrames,
    };
    if (s.selectedPresetId !== null) options.presetId = s.selectedPresetId;
    const templateName = this.derived().templateName;
    if (templateName !== null) options.appLabel = templateName;
    if (s.scrollUnits > 0) options.scrollUnits = s.scrollUnits;
    return options;
  }

  runCountdown = async (seconds: number): Promise<"cancelled" | "go"> => {
    for (let n = seconds; n >= 1; n -= 1) {
      if (this.state.countdownCancelled) return "cancelled";
      this.setState({ countdown: n });
      this.log(`采集将在 ${n} 秒后开始`);
      const second = wakeableSleep(1000);
      this.wakeCountdown = second.wake;
      await second.done;
      this.wakeCountdown = null;
      if (this.state.countdownCancelled) return "cancelled";
    }
    this.setState({ countdown: 0 });
    return "go";
  };

  endOrCancelCountdown = async (): Promise<void> => {
    if (this.state.countdown > 0) {
      this.setState({ countdownCancelled: true, countdown: 0 });
      // the flow ends now and releases the controls, not when the second runs out
      this.wakeCountdown?.();
      return;
    }
    await this.runControlAction("结束", () => this.api.cancelCapture());
  };

  runControlAction = async (
    label: ControlLabel,
    call: () => Promise<{ ok?: boolean } | null | undefined>,
  ): Promise<void> => {
    if (this.state.controlAction !== null) return;
    this.setState({ controlAction: label, bannerText: "" });
    try {
      const answer = await call();
      if (!answer || answer.ok !== true) throw new Error("本机采集引擎未接受操作");
      this.log(`已请求${label}采集`);
    } catch (error) {
      this.fail(`${label}采集失败：`, error);
    } finally {
      this.setState({ controlAction: null });
    }
  };

  reloadPresets = async (): Promise<void> => {
    try {
      const { presets } = await this.api.listPresetsChecked();
      this.store.setPresets(presets);
      this.setState({ selectedPresetId: keptPresetId(presets, this.state.selectedPresetId) });
    } catch (error) {
      this.log(`读取模板失败：${errorText(error)}`);
    }
  };

  savePresetDraft = async (): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: "preset", presetError: "" });
    try {
      const saved = await this.api.savePreset(this.state.presetDraft);
      const listed = await this.api.listPresetsChecked();
      this.store.setPresets(listed.presets);
      this.setState({ selectedPresetId: saved.id });
      this.log(`已保存模板：${saved.name}`);
    } catch (error) {
      const text = `保存模板失败：${errorText(error)}`;
      this.setState({ presetError: text });
      this.log(text);
    } finally {
      this.setState({ busyAction: null });
    }
  };

  pingBackend = async (): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: "ping" });
    try {
      const ping = await this.api.nativeBackendPing();
      this.log(`本机能力正常：${ping.version} · ${ping.platform || "unknown"}`);
    } catch (error) {
      this.log(`本机能力异常：${errorText(error)}`);
    } finally {
      this.setState({ busyAction: null });
    }
  };

  refreshDiagnostics = async (): Promise<void> => {
    if (this.state.busyAction !== null) return;
    this.setState({ busyAction: "diagnostics" });
    try {
      const report = await this.api.getNativeDiagnostics();
      this.setState({ lastDiagnostics: report });
      const checks = report.checks.map((c) => `${c.name}:${c.status}`).join("，");
      this.log(`诊断完成：${checks}`);
    } catch (error) {
      this.log(`诊断失败：${errorText(error)}`);
    } finally {
      this.setState({ busyAction: null });
    }
  };
}
