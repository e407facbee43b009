// The page's end of the IPC bridge: commands with one JSON argument object, callbacks the core
// calls by id, and channels that deliver a command's messages in order.

export type InvokeArgs = Record<string, unknown>;

/** The bridge the window framework puts in every page: a call's text in, its answer's text out. */
interface IpcBridge {
  postMessage(message: string): Promise<unknown>;
}

interface IpcMetadata {
  windowLabel: string;
}

declare global {
  interface Window {
    __ipcDispatch?: (id: number, data: unknown) => void;
    __ipcMetadata?: IpcMetadata;
    __ipc?: IpcBridge;
  }
}

const callbacks = new Map<number, (data: unknown) => void>();
let nextCallbackId = 1;

function installDispatch(): void {
  if (typeof window === "undefined" || window.__ipcDispatch) return;
  window.__ipcDispatch = (id, data) => callbacks.get(id)?.(data);
}

/** Registers a function the core may call by the returned id. */
export function transformCallback<T = unknown>(fn: (data: T) => void, once = false): number {
  installDispatch();
  const id = nextCallbackId++;
  callbacks.set(id, (data) => {
    if (once) callbacks.delete(id);
    fn(data as T);
  });
  return id;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

/** The label of the window this page runs in. */
export function currentWindowLabel(): string {
  const label = typeof window === "undefined" ? undefined : window.__ipcMetadata?.windowLabel;
  if (!label) throw new Error("the window framework's metadata is not available");
  return label;
}

function rejectionText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Calls a command. Resolves with its JSON answer; rejects with the command's error text as a
 * plain string, unchanged.
 */
export async function invoke<T>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const bridge = typeof window === "undefined" ? undefined : window.__ipc;
  if (!bridge) throw new Error("the window framework's IPC bridge is not available");
  let reply: unknown;
  try {
    reply = await bridge.postMessage(JSON.stringify({ cmd, args }));
  } catch (error) {
    return Promise.reject(rejectionText(error));
  }
  return (typeof reply === "string" ? JSON.parse(reply) : reply) as T;
}

/**
 * A message channel passed in a command's arguments. The core numbers its messages; they reach
 * `onmessage` in that order even if they arrive out of it.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private next = 0;
  private readonly pending = new Map<number, T>();

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.id = transformCallback<{ index: number; message: T }>(({ index, message }) => {
      this.pending.set(index, message);
      while (this.pending.has(this.next)) {
        const m = this.pending.get(this.next) as T;
        this.pending.delete(this.next);
        this.next += 1;
        this.onmessage(m);
      }
    });
  }

  /** Stops delivery; later messages are dropped. */
  close(): void {
    unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
