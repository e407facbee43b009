// Events between the pages of every window and the core.

import { invoke, transformCallback, unregisterCallback } from "./core.ts";

export interface Event<T> {
  event: string;
  /** The listener's id. */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

export interface ListenOptions {
  /** Only events sent to this window label (besides those sent to everyone). */
  target?: string;
}

/** The built-in window events, sent to the window's label. */
export const WindowEvents = {
  created: "window:created",
  creationError: "window:creation-error",
  destroyed: "window:destroyed",
  focus: "window:focus",
  blur: "window:blur",
} as const;

/**
 * Listens to an event sent to everyone, or to this window (or to `options.target`). Resolves
 * once the core has registered the listener; after the returned function has been called the
 * handler is not called again.
 */
export async function listen<T>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  const handlerId = transformCallback<Event<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: options.target,
      handler: handlerId,
    });
  } catch (error) {
    unregisterCallback(handlerId);
    throw error;
  }
  return () => {
    unregisterCallback(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Like `listen`, for the first event only. */
export async function once<T>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(
    event,
    (e) => {
      if (fired) return;
      fired = true;
      unlisten?.();
      handler(e);
    },
    options,
  );
  if (fired) unlisten();
  return unlisten;
}

/** Sends an event to every listener of every window and the core. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the listeners of one window label. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}
