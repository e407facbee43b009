import { describe, expect, it, vi } from "vitest";
import { createAppStore, logLine } from "./appStore";
import { errorText } from "./errorText";

describe("AppStore", () => {
  it("keeps the 80 newest log lines, newest first", () => {
    const store = createAppStore();
    for (let i = 1; i <= 81; i++) store.pushLog(`line ${i}`);
    const { log } = store.getState();
    expect(log).toHaveLength(80);
    expect(log[0]).toMatch(/ line 81$/);
    expect(log[79]).toMatch(/ line 2$/);
  });

  it("replaces one field per update and notifies with a new state object", () => {
    const store = createAppStore();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    const before = store.getState();
    store.setTasks([]);
    expect(store.getState()).not.toBe(before);
    expect(store.getState().presets).toBe(before.presets);
    expect(listener).toHaveBeenCalledTimes(1);
    unsubscribe();
    store.setPermissions({ screenRecording: "granted", accessibility: "denied" });
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("writes the local time of day, a space and the message", () => {
    const now = new Date(2026, 0, 2, 9, 5, 7);
    expect(logLine("hello", now)).toBe(`${now.toLocaleTimeString()} hello`);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [{ message: "from object" }, "from object"],
    [42, "42"],
    [null, "null"],
  ])("%j gives %j", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
