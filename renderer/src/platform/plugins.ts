// The plug-ins' page-side calls: global shortcuts, clipboard text, opening URLs and files.

import { Channel, invoke } from "./core.ts";

export interface ShortcutEvent {
  id: number;
  shortcut: string;
  state: "Pressed" | "Released";
}

/** Registers shortcuts system-wide; each key transition reaches `handler`. */
export async function register(
  shortcuts: string | string[],
  handler: (event: ShortcutEvent) => void,
): Promise<void> {
  const handlerChannel = new Channel<ShortcutEvent>(handler);
  try {
    await invoke("plugin:global-shortcut|register", {
      shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
      handler: handlerChannel,
    });
  } catch (error) {
    handlerChannel.close();
    throw error;
  }
}

export function unregister(shortcuts: string | string[]): Promise<void> {
  return invoke("plugin:global-shortcut|unregister", {
    shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
  });
}

export function writeText(text: string): Promise<void> {
  return invoke("plugin:clipboard-manager|write_text", { text });
}

export function readText(): Promise<string> {
  return invoke("plugin:clipboard-manager|read_text");
}

export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

export function openPath(path: string): Promise<void> {
  return invoke("plugin:opener|open_path", { path });
}
