import { resumeRegionSelection, selectRegion } from "../selection/regionSelection";
import { errorText } from "./errorText";
import { pagePlatform } from "./pagePlatform";

export const defaultCaptureShortcut = "CommandOrControl+Shift+A";
export const escapeShortcutText = "Escape 是区域选择的取消键，不能设为框选快捷键";

let registeredShortcut = "";
let nativeSelectListenerInstalled = false;
let shortcutQueue: Promise<void> = Promise.resolve();

/** The shortcut text to register; throws when it is Escape, the selection's cancel key. */
export function normalizeCaptureShortcut(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return defaultCaptureShortcut;
  const lower = trimmed.toLowerCase();
  if (lower === "escape" || lower === "esc") throw new Error(escapeShortcutText);
  return trimmed;
}

/**
 * Registers the capture shortcut system-wide, replacing the one registered before. Calls run one
 * after another: the plug-in refuses a shortcut that is still held, so overlapping saves must not
 * interleave their unregister and register.
 */
export function registerCaptureShortcut(text: string): Promise<void> {
  let shortcut: string;
  try {
    shortcut = normalizeCaptureShortcut(text);
  } catch (error) {
    return Promise.reject(error);
  }
  const turn = shortcutQueue.then(() => replaceShortcut(shortcut));
  shortcutQueue = turn.catch(() => {});
  return turn;
}

/** The shortcut that this page last registered successfully, empty before any. */
export function registeredCaptureShortcut(): string {
  return registeredShortcut;
}

// A shortcut that cannot be taken leaves the one before it working.
async function replaceShortcut(shortcut: string): Promise<void> {
  const platform = pagePlatform();
  const onEvent = (event: { state: string }) => {
    if (event.state === "Pressed") triggerRegionSelection();
  };
  const previous = registeredShortcut;
  if (previous !== "") {
    await platform.unregisterShortcut(previous).catch(() => {});
  }
  try {
    await platform.registerShortcut(shortcut, onEvent);
  } catch (error) {
    if (previous !== "" && previous !== shortcut) {
      await platform.registerShortcut(previous, onEvent).catch(() => {});
    }
    throw error;
  }
  registeredShortcut = shortcut;
}

/** Makes the status-bar menu's "native:select-region" start a region selection, once per page. */
export async function installNativeSelectListener(): Promise<void> {
  if (nativeSelectListenerInstalled) return;
  nativeSelectListenerInstalled = true;
  await pagePlatform().listen("native:select-region", () => triggerRegionSelection());
}

/** Resumes the running selection, or starts one and announces its result or its failure. */
export function triggerRegionSelection(): void {
  if (resumeRegionSelection()) return;
  const announce = (event: string, payload: unknown) => {
    try {
      pagePlatform()
        .emit(event, payload)
        .catch(() => {});
    } catch {
      // no framework: nothing to tell
    }
  };
  selectRegion().then(
    (result) => announce("region:selected", result),
    (error: unknown) => announce("app:log", `区域选择已取消：${errorText(error)}`),
  );
}
