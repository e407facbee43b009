export { AppStore, createAppStore, logLimit, logLine, pushLog, useAppStore } from "./appStore";
export type { AppStoreApi, AppStoreState } from "./appStore";
export { BackendApi } from "./backendApi";
export type { BackendApiType, OpenOutputResult, TaskOutput } from "./backendApi";
export {
  defaultCaptureShortcut,
  installNativeSelectListener,
  normalizeCaptureShortcut,
  registerCaptureShortcut,
  triggerRegionSelection,
} from "./captureShortcut";
export { errorText } from "./errorText";
export type * from "./types";
