// Records exchanged with the core, in their JSON forms.

export interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
  displayId?: string | null;
}

export interface DisplayInfo {
  id: string;
  scale: number;
  bounds: Region;
  primary: boolean;
}

export type PermissionWord = "granted" | "denied";

export interface PermissionStatus {
  screenRecording: PermissionWord | string;
  accessibility: PermissionWord | string;
}

export type PermissionKind = "screenRecording" | "accessibility";

export interface NativeDiagnosticCheck {
  name: string;
  status: "ok" | "warning" | "error" | string;
  detail: string;
}

export interface NativeDiagnostics {
  platform: string;
  appDataDir: string;
  displayCount: number;
  checks: NativeDiagnosticCheck[];
}

export interface NativePing {
  version: string;
  platform: string;
}

export interface CaptureOptions {
  region: Region;
  direction: string;
  presetId?: number | null;
  appLabel?: string | null;
  outputBasename?: string | null;
  maxFrames?: number | null;
  scrollUnits?: number | null;
}

export type CaptureStatus = "running" | "paused" | "completed" | "cancelled" | "failed";

export interface CaptureProgress {
  taskId: number;
  frameCount: number;
  lineCount: number;
  dedupCount: number;
  status: CaptureStatus | string;
  message?: string | null;
}

export interface PresetInput {
  name: string;
  overlapPx: number;
  renderDelayMs: number;
  rowMergeThreshold: number;
  confidenceThreshold: number;
  scrollChunk: number;
  maxEmptyFrames: number;
}

export interface Preset extends PresetInput {
  id: number;
  isBuiltin: boolean;
}

export interface TaskRecord {
  id: number;
  createdAt: number;
  completedAt?: number | null;
  status: CaptureStatus | string;
  appLabel?: string | null;
  regionX: number;
  regionY: number;
  regionW: number;
  regionH: number;
  displayId?: string | null;
  direction: string;
  frameCount: number;
  lineCount: number;
  elapsedMs?: number | null;
  outputPath: string;
  presetId?: number | null;
  errorMessage?: string | null;
}

export interface AppSettings {
  defaultDirection: string;
  maxFrames: number;
  scrollUnits: number;
  captureShortcut: string;
  onboardingCompleted: boolean;
  lastRegion?: Region | null;
}

export type ExportFormat = "txt" | "markdown" | "json";

/** The outcome of a region selection: the rectangle in global points and its PNG preview. */
export interface RegionSelectionResult {
  region: Region;
  preview?: string;
}

export interface OkResult {
  ok: boolean;
}
