// A scripted BackendApi and sample records for the views' tests.
import { vi } from "vitest";
import type { BackendApiType as BackendApi } from "../backend/backendApi";
import type {
  AppSettings,
  CaptureOptions,
  NativeDiagnostics,
  CaptureProgress,
  PermissionStatus,
  Preset,
  PresetInput,
  RegionSelectionResult,
  TaskRecord,
} from "../backend/types";

export const builtinPreset: Preset = {
  id: 1,
  name: "聊天记录",
  overlapPx: 80,
  renderDelayMs: 800,
  rowMergeThreshold: 15,
  confidenceThreshold: 0.5,
  scrollChunk: 5,
  maxEmptyFrames: 5,
  isBuiltin: true,
};

export const userPreset: Preset = {
  id: 7,
  name: "我的模板",
  overlapPx: 40,
  renderDelayMs: 300,
  rowMergeThreshold: 10,
  confidenceThreshold: 0.7,
  scrollChunk: 3,
  maxEmptyFrames: 4,
  isBuiltin: false,
};

export function makeTask(id: number, changes: Partial<TaskRecord> = {}): TaskRecord {
  return {
    id,
    createdAt: Date.UTC(2026, 4, 30, 2, 0, 0),
    completedAt: null,
    status: "completed",
    appLabel: `任务 ${id}`,
    regionX: 100,
    regionY: 100,
    regionW: 800,
    regionH: 600,
    displayId: null,
    direction: "up",
    frameCount: 3,
    lineCount: 12,
    elapsedMs: 1000,
    outputPath: `/data/exports/task-${id}.txt`,
    presetId: 1,
    errorMessage: null,
    ...changes,
  };
}

export const storedSettings: AppSettings = {
  defaultDirection: "down",
  maxFrames: 30,
  scrollUnits: 0,
  captureShortcut: "CommandOrControl+Shift+S",
  onboardingCompleted: true,
  lastRegion: { x: 10, y: 20, width: 300, height: 400, displayId: "1" },
};

export const granted: PermissionStatus = { screenRecording: "granted", accessibility: "granted" };
export const denied: PermissionStatus = { screenRecording: "granted", accessibility: "denied" };

export function progress(status: string, changes: Partial<CaptureProgress> = {}): CaptureProgress {
  return {
    taskId: 5,
    frameCount: 2,
    lineCount: 9,
    dedupCount: 1,
    status,
    message: null,
    ...changes,
  };
}

type Callback<T> = (payload: T) => void;

function channel<T>() {
  const listeners = new Set<Callback<T>>();
  return {
    subscribe: (cb: Callback<T>) => {
      listeners.add(cb);
      return () => {
        listeners.delete(cb);
      };
    },
    emit: (payload: T) => {
      for (const cb of [...listeners]) cb(payload);
    },
    get size() {
      return listeners.size;
    },
  };
}

/** A BackendApi whose every entry is a mock with a working default answer. */
export function createFakeBackend() {
  const progressChannel = channel<CaptureProgress>();
  const regionChannel = channel<RegionSelectionResult>();
  const logChannel = channel<string>();
  const shortcutChannel = channel<string>();
  // The checked lists and the ranged read answer from these, so a test that scripts one scripts
  // both forms.
  const listTasks = vi.fn(async () => [makeTask(2), makeTask(1)]);
  const listPresets = vi.fn(async () => [builtinPreset, userPreset]);
  const readTaskOutput = vi.fn(async (taskId: number) => ({
    text: `第 ${taskId} 个任务的文本`,
    path: `/data/exports/task-${taskId}.txt`,
  }));
  const api = {
    nativeBackendPing: vi.fn(async () => ({ version: "1.1.0", platform: "macos" })),
    getNativeDiagnostics: vi.fn(async (): Promise<NativeDiagnostics> => ({
      platform: "macos",
      appDataDir: "/data",
      displayCount: 1,
      checks: [],
    })),
    checkPermissions: vi.fn(async () => ({ ...granted })),
    requestPermission: vi.fn(async () => ({ granted: true })),
    openPermissionSettings: vi.fn(async () => ({ ok: true })),
    listDisplays: vi.fn(async () => []),
    selectRegion: vi.fn(async (): Promise<RegionSelectionResult> => ({
      region: { x: 1, y: 2, width: 640, height: 480, displayId: "1" },
      preview: "data:image/png;base64,AAAA",
    })),
    openDemoTarget: vi.fn(async () => ({ x: 80, y: 80, width: 520, height: 700, displayId: "1" })),
    closeDemoTarget: vi.fn(async () => ({ ok: true })),
    listPresets,
    savePreset: vi.fn(async (_preset: PresetInput) => ({ ...userPreset })),
    listTasks,
    listTasksChecked: vi.fn(async () => ({
      tasks: await listTasks(),
      unreadable: [] as Array<{ id: number; error: string }>,
    })),
    listPresetsChecked: vi.fn(async () => ({
      presets: await listPresets(),
      unreadable: [] as Array<{ id: number; error: string }>,
    })),
    readTaskOutputRange: vi.fn(async (taskId: number, offset: number, maxBytes: number) => {
      const output = await readTaskOutput(taskId);
      const bytes = new TextEncoder().encode(output.text);
      // as the core does: ended after the last line feed, else at a character's start
      let end = Math.min(bytes.length, offset + maxBytes);
      if (end < bytes.length) {
        const nl = bytes.subarray(offset, end).lastIndexOf(10);
        if (nl >= 0) end = offset + nl + 1;
        else while (end > offset && (bytes[end] & 0xc0) === 0x80) end -= 1;
      }
      return {
        text: new TextDecoder().decode(bytes.slice(offset, end)),
        path: output.path,
        nextOffset: end,
        size: bytes.length,
      };
    }),
    readTaskOutput,
    copyTaskOutput: vi.fn(async (taskId: number) => ({
      copied: 4,
      path: `/data/exports/task-${taskId}.txt`,
    })),
    openTaskOutput: vi.fn(
      async (taskId: number): Promise<{ ok: boolean; path: string; error?: string }> => ({
        ok: true,
        path: `/data/exports/task-${taskId}.txt`,
      }),
    ),
    reExportTask: vi.fn(async (taskId: number, format: string) => ({
      outputPath: `/data/exports/task-${taskId}.${format === "markdown" ? "md" : format}`,
      lineCount: 12,
    })),
    getSettings: vi.fn(async () => ({ ...storedSettings })),
    saveSettings: vi.fn(async (settings: AppSettings) => ({ ...settings })),
    startCapture: vi.fn(
      async (_options: CaptureOptions): Promise<{ taskId: number; outputPath: string }> => ({
        taskId: 5,
        outputPath: "/data/exports/task-5.txt",
      }),
    ),
    pauseCapture: vi.fn(async (): Promise<{ ok?: boolean }> => ({ ok: true })),
    resumeCapture: vi.fn(async (): Promise<{ ok?: boolean }> => ({ ok: true })),
    cancelCapture: vi.fn(async (): Promise<{ ok?: boolean }> => ({ ok: true })),
    onCaptureProgress: vi.fn((cb: Callback<CaptureProgress>) => progressChannel.subscribe(cb)),
    onRegionSelected: vi.fn((cb: Callback<RegionSelectionResult>) => regionChannel.subscribe(cb)),
    onAppLog: vi.fn((cb: Callback<string>) => logChannel.subscribe(cb)),
    onShortcutFailure: vi.fn((cb: Callback<string>) => shortcutChannel.subscribe(cb)),
  };
  return {
    api,
    backend: api as unknown as BackendApi,
    emitProgress: progressChannel.emit,
    emitRegionSelected: regionChannel.emit,
    emitAppLog: logChannel.emit,
    emitShortcutFailure: shortcutChannel.emit,
    listenerCount: () =>
      progressChannel.size + regionChannel.size + logChannel.size + shortcutChannel.size,
  };
}

export type FakeBackend = ReturnType<typeof createFakeBackend>;

/** A promise with its settle functions, to hold a call open. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Strips the time-of-day prefix of log lines. */
export function messages(log: string[]): string[] {
  return log.map((line) => line.replace(/^.*?\d{1,2}:\d{2}:\d{2}(?:\s?[AaPp]\.?[Mm]\.?)? /, ""));
}

/** What Radix's select needs of the DOM that jsdom lacks. */
export function installDomPolyfills(): void {
  const proto = Element.prototype as unknown as Record<string, unknown>;
  proto.hasPointerCapture ??= () => false;
  proto.setPointerCapture ??= () => {};
  proto.releasePointerCapture ??= () => {};
  proto.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}
