import { closeDemoTarget, openDemoTarget } from "../demo/demoTarget";
import { selectRegion } from "../selection/regionSelection";
import {
  installNativeSelectListener,
  normalizeCaptureShortcut,
  registerCaptureShortcut,
} from "./captureShortcut";
import { errorText } from "./errorText";
import { pagePlatform } from "./pagePlatform";
import type {
  AppSettings,
  CaptureOptions,
  CaptureProgress,
  DisplayInfo,
  ExportFormat,
  NativeDiagnostics,
  NativePing,
  OkResult,
  PermissionKind,
  PermissionStatus,
  Preset,
  PresetInput,
  RegionSelectionResult,
  TaskRecord,
} from "./types";

function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return pagePlatform().invoke<T>(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to every event of that name; the returned function stops it for good. */
function subscribe<T>(event: string, callback: (payload: T) => void): () => void {
  let active = true;
  let remove: (() => void) | null = null;
  Promise.resolve()
    .then(() => pagePlatform().listen<T>(event, (payload) => active && callback(payload)))
    .then(
      (unlisten) => {
        if (active) remove = unlisten;
        else unlisten();
      },
      () => {},
    );
  return () => {
    if (!active) return;
    active = false;
    remove?.();
  };
}

const permissionSettingsUrl = "x-apple.systempreferences:com.apple.preference.security?";

export interface TaskOutput {
  text: string;
  path: string;
}

/** A piece of a task's output: the bytes from an offset, ended at a line's end. */
export interface TaskOutputRange {
  text: string;
  path: string;
  nextOffset: number;
  size: number;
}

/** A row the core could not read, left out of its list. */
export interface UnreadableRow {
  id: number;
  error: string;
}

export interface OpenOutputResult {
  ok: boolean;
  path: string;
  error?: string;
}

/** The page's one object of calls to the core. */
let reportedShortcutFailure = "";
const shortcutFailureListeners = new Set<(line: string) => void>();

/**
 * Tells a failed registration of the stored shortcut once, not at every reload: to the activity
 * log of every window and to this page's listeners (the main window's error strip).
 */
function reportShortcutFailure(shortcut: string, error: unknown): void {
  const line = `框选快捷键注册失败：${errorText(error)}`;
  if (reportedShortcutFailure === `${shortcut}\n${line}`) return;
  reportedShortcutFailure = `${shortcut}\n${line}`;
  for (const listener of [...shortcutFailureListeners]) listener(line);
  pagePlatform()
    .emit("app:log", line)
    .catch(() => {});
}

export const BackendApi = {
  nativeBackendPing: () => invoke<NativePing>("native_backend_ping"),
  getNativeDiagnostics: () => invoke<NativeDiagnostics>("get_native_diagnostics"),
  checkPermissions: () => invoke<PermissionStatus>("check_permissions"),
  requestPermission: (kind: PermissionKind) =>
    invoke<{ granted: boolean }>("request_permission", { kind }),
  async openPermissionSettings(kind: PermissionKind | string): Promise<OkResult> {
    const pane = kind === "screenRecording" ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
    await invoke("plugin:opener|open_url", { url: permissionSettingsUrl + pane });
    return { ok: true };
  },
  listDisplays: () => invoke<DisplayInfo[]>("list_displays"),
  selectRegion: (): Promise<RegionSelectionResult> => selectRegion(),
  openDemoTarget: () => openDemoTarget(),
  closeDemoTarget: () => closeDemoTarget(),
  listPresets: () => invoke<Preset[]>("list_presets"),
  listPresetsChecked: () =>
    invoke<{ presets: Preset[]; unreadable: UnreadableRow[] }>("list_presets_checked"),
  savePreset: (preset: PresetInput) => invoke<Preset>("save_preset", { preset }),
  listTasks: () => invoke<TaskRecord[]>("list_tasks"),
  listTasksChecked: () =>
    invoke<{ tasks: TaskRecord[]; unreadable: UnreadableRow[] }>("list_tasks_checked"),
  readTaskOutput: (taskId: number) => invoke<TaskOutput>("read_task_output", { taskId }),
  readTaskOutputRange: (taskId: number, offset: number, maxBytes: number) =>
    invoke<TaskOutputRange>("read_task_output_range", { taskId, offset, maxBytes }),
  async copyTaskOutput(taskId: number): Promise<{ copied: number; path: string }> {
    const output = await invoke<TaskOutput>("read_task_output", { taskId });
    await invoke("plugin:clipboard-manager|write_text", { text: output.text });
    return { copied: output.text.length, path: output.path };
  },
  async openTaskOutput(taskId: number): Promise<OpenOutputResult> {
    const task = await invoke<TaskRecord>("get_task", { taskId });
    const path = task.outputPath;
    try {
      await invoke("plugin:opener|open_path", { path });
      return { ok: true, path };
    } catch (error) {
      return { ok: false, error: errorText(error), path };
    }
  },
  reExportTask: (taskId: number, format: ExportFormat) =>
    invoke<{ outputPath: string; lineCount: number }>("re_export_task", { taskId, format }),
  async getSettings(): Promise<AppSettings> {
    const settings = await invoke<AppSettings>("get_settings");
    // A stored shortcut that cannot be taken must not keep the presets, the tasks and the
    // settings from loading: its failure goes to the activity log instead.
    await registerCaptureShortcut(settings.captureShortcut).then(
      () => {
        reportedShortcutFailure = "";
      },
      (error: unknown) => reportShortcutFailure(settings.captureShortcut, error),
    );
    await installNativeSelectListener();
    return settings;
  },
  async saveSettings(settings: AppSettings): Promise<AppSettings> {
    const captureShortcut = normalizeCaptureShortcut(settings.captureShortcut);
    const stored = await invoke<AppSettings>("save_settings", {
      settings: { ...settings, captureShortcut },
    });
    await registerCaptureShortcut(stored.captureShortcut);
    return stored;
  },
  startCapture: (options: CaptureOptions) =>
    invoke<{ taskId: number; outputPath: string }>("start_capture", { options }),
  pauseCapture: () => invoke<OkResult>("pause_capture"),
  resumeCapture: () => invoke<OkResult>("resume_capture"),
  cancelCapture: () => invoke<OkResult>("cancel_capture"),
  onCaptureProgress: (callback: (progress: CaptureProgress) => void) =>
    subscribe("capture:progress", callback),
  onRegionSelected: (callback: (result: RegionSelectionResult) => void) =>
    subscribe("region:selected", callback),
  onAppLog: (callback: (line: string) => void) => subscribe("app:log", callback),
  onShortcutFailure(callback: (line: string) => void): () => void {
    shortcutFailureListeners.add(callback);
    return () => {
      shortcutFailureListeners.delete(callback);
    };
  },
};

export type BackendApiType = typeof BackendApi;
