import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { framePlatform } from "./binding.ts";
import { Channel, invoke } from "./core.ts";
import { LogicalPosition, PhysicalSize } from "./dpi.ts";
import { UNHEARD_LIMIT, emit, emitTo, listen, once } from "./event.ts";
import { register } from "./plugins.ts";
import { AppWindow, WebviewWindow, getCurrentWindow } from "./window.ts";

type Answer = unknown | Promise<unknown>;
type Handler = (args: Record<string, unknown>) => Answer;

// The core's end, in memory: records every call and answers from a table of handlers.
class FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  private nextListener = 1;

  constructor() {
    this.handlers["plugin:event|listen"] = () => this.nextListener++;
    this.handlers["plugin:event|unlisten"] = () => null;
  }

  postMessage = async (message: string): Promise<unknown> => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) throw new Error(`no handler for ${cmd}`);
    return JSON.stringify((await handler(args)) ?? null);
  };

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Calls the page's callback as the core does. */
  dispatch(id: unknown, data: unknown): void {
    window.__ipcDispatch?.(id as number, data);
  }

  /** Delivers an event to every listener registered for it (and the target, when given). */
  fire(event: string, payload: unknown, target?: string): void {
    for (const c of this.calls) {
      if (c.cmd !== "plugin:event|listen" || c.args.event !== event) continue;
      if (target !== undefined && c.args.target !== undefined && c.args.target !== target) continue;
      this.dispatch(c.args.handler, { event, id: 0, payload });
    }
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let core: FakeCore;

beforeEach(() => {
  core = new FakeCore();
  window.__ipc = { postMessage: core.postMessage };
  Object.defineProperty(window, "__ipcMetadata", {
    value: { windowLabel: "main" },
    configurable: true,
  });
});

afterEach(() => {
  delete window.__ipc;
});

describe("invoke", () => {
  it("sends the command with one argument object and resolves with the JSON answer", async () => {
    core.handlers.echo = (args) => ({ got: args });
    await expect(invoke("echo", { a: 1, nested: { b: [true] } })).resolves.toEqual({
      got: { a: 1, nested: { b: [true] } },
    });
    await expect(invoke("echo")).resolves.toEqual({ got: {} });
  });

  it("rejects with the command's error text as a plain string", async () => {
    core.handlers.fail = () => {
      throw new Error("任务不存在");
    };
    const failure = await invoke("fail").catch((e: unknown) => e);
    expect(failure).toBe("任务不存在");
    window.__ipc = { postMessage: () => Promise.reject("raw text") };
    await expect(invoke("x")).rejects.toBe("raw text");
  });

  it("fails plainly when the page runs outside the framework", async () => {
    delete window.__ipc;
    await expect(invoke("echo")).rejects.toThrow("IPC bridge is not available");
  });
});

describe("channels", () => {
  it("serialise as a reference and deliver messages in the core's order", async () => {
    const got: number[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    core.handlers["plugin:probe|stream"] = () => null;
    await invoke("plugin:probe|stream", { handler: channel });
    expect(core.calls[0].args.handler).toBe(`__CHANNEL__:${channel.id}`);

    core.dispatch(channel.id, { index: 1, message: 11 });
    core.dispatch(channel.id, { index: 2, message: 12 });
    expect(got).toEqual([]);
    core.dispatch(channel.id, { index: 0, message: 10 });
    core.dispatch(channel.id, { index: 3, message: 13 });
    expect(got).toEqual([10, 11, 12, 13]);

    channel.close();
    core.dispatch(channel.id, { index: 4, message: 14 });
    expect(got).toHaveLength(4);
  });
});

describe("events", () => {
  it("listen registers a callback and unlisten stops it at once", async () => {
    const got: unknown[] = [];
    const unlisten = await listen<string>("app:log", (e) => got.push([e.event, e.payload]));
    expect(core.calls[0]).toEqual({
      cmd: "plugin:event|listen",
      args: { event: "app:log", handler: expect.any(Number) },
    });
    core.fire("app:log", "hello");
    expect(got).toEqual([["app:log", "hello"]]);

    unlisten();
    core.fire("app:log", "again");
    expect(got).toHaveLength(1);
    await flush();
    expect(core.calls.at(-1)).toEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "app:log", eventId: 1 },
    });
  });

  it("a refused listen rejects with the core's text", async () => {
    core.handlers["plugin:event|listen"] = () => {
      throw new Error("not allowed");
    };
    await expect(listen("x", () => {})).rejects.toBe("not allowed");
  });

  it("once delivers only the first event", async () => {
    const got: unknown[] = [];
    await once<number>("tick", (e) => got.push(e.payload));
    core.fire("tick", 1);
    core.fire("tick", 2);
    expect(got).toEqual([1]);
    await flush();
    expect(core.commands()).toContain("plugin:event|unlisten");
  });

  it("emit and emitTo send their payload, null when none", async () => {
    core.handlers["plugin:event|emit"] = () => null;
    core.handlers["plugin:event|emit_to"] = () => null;
    await emit("region:selected", { region: { x: 1 } });
    await emit("native:select-region");
    await emitTo("overlay-1-0", "region-selection:active", { index: 0 });
    expect(core.calls.map((c) => c.args)).toEqual([
      { event: "region:selected", payload: { region: { x: 1 } } },
      { event: "native:select-region", payload: null },
      { target: "overlay-1-0", event: "region-selection:active", payload: { index: 0 } },
    ]);
  });
});

describe("events that reach the page before it listens", () => {
  const unheard = (event: string, payload: unknown) => window.__ipcUnheard?.({ event, payload });

  it("the first listener gets them in order, before newer ones, once", async () => {
    unheard("early:a", 1);
    unheard("early:a", 2);
    unheard("early:b", "other name");
    const got: unknown[] = [];
    // An event that arrives while the registration is still unanswered comes after the kept ones.
    core.handlers["plugin:event|listen"] = (args) => {
      core.dispatch(args.handler, { event: "early:a", id: 7, payload: 3 });
      return 7;
    };
    await listen<number>("early:a", (e) => got.push([e.id, e.payload]));
    expect(got).toEqual([
      [7, 1],
      [7, 2],
      [7, 3],
    ]);
    core.handlers["plugin:event|listen"] = () => 8;

    // Later listeners get none; later unheard events of a name that has been heard are dropped.
    unheard("early:a", 4);
    const second: unknown[] = [];
    await listen<number>("early:a", (e) => second.push(e.payload));
    expect(second).toEqual([]);

    const other: unknown[] = [];
    await listen<string>("early:b", (e) => other.push(e.payload));
    expect(other).toEqual(["other name"]);
  });

  it("keeps only the latest events of a name", async () => {
    for (let i = 0; i < UNHEARD_LIMIT + 10; ++i) unheard("early:many", i);
    const got: number[] = [];
    await listen<number>("early:many", (e) => got.push(e.payload));
    expect(got).toHaveLength(UNHEARD_LIMIT);
    expect(got[0]).toBe(10);
    expect(got.at(-1)).toBe(UNHEARD_LIMIT + 9);
  });

  it("a refused listen leaves them for the next listener", async () => {
    unheard("early:refused", "kept");
    core.handlers["plugin:event|listen"] = () => {
      throw new Error("not allowed");
    };
    await expect(listen("early:refused", () => {})).rejects.toBe("not allowed");
    core.handlers["plugin:event|listen"] = () => 1;
    const got: unknown[] = [];
    await listen("early:refused", (e) => got.push(e.payload));
    expect(got).toEqual(["kept"]);
  });

  it("takes over what the document kept before the module loaded", async () => {
    window.__ipcUnheardQueue = [{ event: "early:boot", payload: { n: 1 } }];
    vi.resetModules();
    const fresh = await import("./event.ts");
    const got: unknown[] = [];
    await fresh.listen("early:boot", (e) => got.push(e.payload));
    expect(got).toEqual([{ n: 1 }]);
    expect(window.__ipcUnheardQueue).toEqual([]);
  });
});

describe("windows", () => {
  beforeEach(() => {
    core.handlers["plugin:webview|create_webview_window"] = () => null;
    for (const c of ["set_position", "set_size", "show", "set_ignore_cursor_events"]) {
      core.handlers[`plugin:window|${c}`] = () => null;
    }
  });

  it("a created window listens for its outcome before it asks for the window", async () => {
    const w = new WebviewWindow("overlay-s-0", { url: "index.html?view=overlay", visible: false });
    expect(core.commands()).toEqual([
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:webview|create_webview_window",
    ]);
    expect(core.calls[0].args).toMatchObject({ event: "window:created", target: "overlay-s-0" });
    expect(core.calls[1].args).toMatchObject({
      event: "window:creation-error",
      target: "overlay-s-0",
    });
    expect(core.calls[2].args).toEqual({
      options: { url: "index.html?view=overlay", visible: false, label: "overlay-s-0" },
    });
    await flush();
    core.fire("window:created", null, "overlay-s-0");
    // A handler attached after the event still hears it.
    let created = false;
    let failed = false;
    await w.onceCreated(() => (created = true));
    await w.onceCreationError(() => (failed = true));
    await flush();
    expect(created).toBe(true);
    expect(failed).toBe(false);
  });

  it("a refused creation reaches onceCreationError with the error text, once", async () => {
    core.handlers["plugin:webview|create_webview_window"] = () => {
      throw new Error('a window with the label "demo" already exists');
    };
    const w = new WebviewWindow("demo", {});
    const errors: unknown[] = [];
    await w.onceCreationError((e) => errors.push(e));
    await flush();
    core.fire("window:creation-error", 'a window with the label "demo" already exists', "demo");
    await flush();
    expect(errors).toEqual(['a window with the label "demo" already exists']);
    let created = false;
    await w.onceCreated(() => (created = true));
    core.fire("window:created", null, "demo");
    await flush();
    expect(created).toBe(false);
  });

  it("operations name the window and carry units", async () => {
    const w = new AppWindow("region-toolbar-1");
    await w.setPosition(new LogicalPosition(80, 80.5));
    await w.setSize(new PhysicalSize(840, 296));
    await w.setIgnoreCursorEvents(true);
    expect(core.calls.map((c) => [c.cmd, c.args])).toEqual([
      [
        "plugin:window|set_position",
        { label: "region-toolbar-1", value: { type: "Logical", x: 80, y: 80.5 } },
      ],
      [
        "plugin:window|set_size",
        { label: "region-toolbar-1", value: { type: "Physical", width: 840, height: 296 } },
      ],
      ["plugin:window|set_ignore_cursor_events", { label: "region-toolbar-1", value: true }],
    ]);
    expect(getCurrentWindow().label).toBe("main");
  });

  it("focus changes arrive as gained and lost", async () => {
    const seen: boolean[] = [];
    const stop = await new AppWindow("overlay-s-1").onFocusChanged((e) => seen.push(e.payload));
    core.fire("window:focus", null, "overlay-s-1");
    core.fire("window:blur", null, "overlay-s-1");
    expect(seen).toEqual([true, false]);
    stop();
    core.fire("window:focus", null, "overlay-s-1");
    expect(seen).toEqual([true, false]);
  });
});

describe("the page platform binding", () => {
  it("registers a shortcut with a channel and hands over each key transition", async () => {
    core.handlers["plugin:global-shortcut|register"] = () => null;
    const states: string[] = [];
    await framePlatform().registerShortcut("CommandOrControl+Shift+A", (e) => states.push(e.state));
    const args = core.calls[0].args;
    expect(args.shortcuts).toEqual(["CommandOrControl+Shift+A"]);
    const id = Number(String(args.handler).slice("__CHANNEL__:".length));
    core.dispatch(id, { index: 0, message: { id: 1, shortcut: "x", state: "Pressed" } });
    core.dispatch(id, { index: 1, message: { id: 1, shortcut: "x", state: "Released" } });
    expect(states).toEqual(["Pressed", "Released"]);
  });

  it("a refused registration rejects with the plug-in's text", async () => {
    core.handlers["plugin:global-shortcut|register"] = () => {
      throw new Error("shortcut Alt+S is already taken by another application (BadAccess)");
    };
    await expect(register("Alt+S", () => {})).rejects.toBe(
      "shortcut Alt+S is already taken by another application (BadAccess)",
    );
  });

  it("listen hands over the payload only; existing windows count as created", async () => {
    const got: unknown[] = [];
    const platform = framePlatform();
    await platform.listen<number>("capture:progress", (p) => got.push(p));
    core.fire("capture:progress", 3);
    expect(got).toEqual([3]);

    core.handlers["plugin:window|get_all_windows"] = () => ["main", "demo"];
    const windows = await platform.getAllWindows();
    expect(windows.map((w) => w.label)).toEqual(["main", "demo"]);
    let created = false;
    await windows[1].onceCreated(() => (created = true));
    await flush();
    expect(created).toBe(true);
  });
});
