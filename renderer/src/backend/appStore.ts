import { useSyncExternalStore } from "react";
import type { CaptureProgress, PermissionStatus, Preset, TaskRecord } from "./types";

export const logLimit = 80;

export interface AppStoreState {
  presets: Preset[];
  tasks: TaskRecord[];
  permissions: PermissionStatus | null;
  progress: CaptureProgress | null;
  /** Newest first, at most `logLimit` lines. */
  log: string[];
}

export interface AppStoreApi {
  getState(): AppStoreState;
  subscribe(listener: () => void): () => void;
  setPresets(presets: Preset[]): void;
  setTasks(tasks: TaskRecord[]): void;
  setPermissions(permissions: PermissionStatus): void;
  setProgress(progress: CaptureProgress): void;
  pushLog(message: string): void;
}

const initialState: AppStoreState = {
  presets: [],
  tasks: [],
  permissions: null,
  progress: null,
  log: [],
};

/** A log line: the local time of day, a space, the message. */
export function logLine(message: string, now: Date = new Date()): string {
  return `${now.toLocaleTimeString()} ${message}`;
}

export function createAppStore(): AppStoreApi {
  let state = initialState;
  const listeners = new Set<() => void>();
  const update = (changes: Partial<AppStoreState>) => {
    state = { ...state, ...changes };
    for (const listener of [...listeners]) listener();
  };
  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    setPresets: (presets) => update({ presets }),
    setTasks: (tasks) => update({ tasks }),
    setPermissions: (permissions) => update({ permissions }),
    setProgress: (progress) => update({ progress }),
    pushLog: (message) => update({ log: [logLine(message), ...state.log].slice(0, logLimit) }),
  };
}

/** The main window's one store; nothing of it is persisted. */
export const AppStore = createAppStore();

export function pushLog(message: string): void {
  AppStore.pushLog(message);
}

/** Reads the store in a component; re-renders on every change. */
export function useAppStore(): AppStoreState;
export function useAppStore<T>(select: (state: AppStoreState) => T): T;
export function useAppStore<T>(select?: (state: AppStoreState) => T): T | AppStoreState {
  const state = useSyncExternalStore(AppStore.subscribe, AppStore.getState, AppStore.getState);
  return select ? select(state) : state;
}
