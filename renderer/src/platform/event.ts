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

interface UnheardEvent {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    /** The core delivers here the events that reach this page before it listens to them. */
    __ipcUnheard?: (message: UnheardEvent) => void;
    /** What arrived before this module took over. */
    __ipcUnheardQueue?: UnheardEvent[];
  }
}

/** Events kept per name until the first listener of that name registers. */
export const UNHEARD_LIMIT = 32;

const unheard = new Map<string, unknown[]>();
const heard = new Set<string>();

function keepUnheard({ event, payload }: UnheardEvent): void {
  if (typeof event !== "string" || heard.has(event)) return;
  const kept = unheard.get(event) ?? [];
  kept.push(payload);
  if (kept.length > UNHEARD_LIMIT) kept.shift();
  unheard.set(event, kept);
}

/** Hands the kept payloads of `event` to its first listener; later listeners get none. */
function takeUnheard(event: string): unknown[] {
  heard.add(event);
  const kept = unheard.get(event) ?? [];
  unheard.delete(event);
  return kept;
}

function installUnheard(): void {
  if (typeof window === "undefined") return;
  const early = window.__ipcUnheardQueue ?? [];
  window.__ipcUnheardQueue = [];
  window.__ipcUnheard = keepUnheard;
  for (const message of early) keepUnheard(message);
}

installUnheard();

/**
 * Listens to an event sent to everyone, or to this window (or to `options.target`). Resolves
 * once the core has registered the listener; after the returned function has been called the
 * handler is not called again. The first listener of a name also gets, in order and before
 * anything newer, the events of that name that reached the page while nothing listened.
 */
export async function listen<T>(
  event: string,
  handler: EventCallback<T>,
  options: ListenOptions = {},
): Promise<UnlistenFn> {
  // Events that arrive before the registration is answered wait behind the kept ones.
  let held: Event<T>[] | null = [];
  const handlerId = transformCallback<Event<T>>((e) => {
    if (held) held.push(e);
    else handler(e);
  });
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
  const waiting = [
    ...takeUnheard(event).map((payload) => ({ event, id: eventId, payload: payload as T })),
    ...held,
  ];
  held = null;
  for (const e of waiting) handler(e);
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
