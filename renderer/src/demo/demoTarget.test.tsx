import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakePlatform, flush, monitor } from "../test/fakePlatform";

let platform: FakePlatform;
let demo: typeof import("./demoTarget");

beforeEach(async () => {
  vi.resetModules();
  const { installPagePlatform } = await import("../backend/pagePlatform");
  demo = await import("./demoTarget");
  platform = new FakePlatform();
  installPagePlatform(platform);
});

describe("openDemoTarget", () => {
  it("opens 80 points inside the first monitor and returns its rectangle", async () => {
    platform.monitors = [
      monitor("Side", 2880, 160, 2880, 1800, 2),
      monitor("Main", 0, 0, 1440, 900),
    ];
    await expect(demo.openDemoTarget()).resolves.toEqual({
      x: 1520,
      y: 160,
      width: 520,
      height: 700,
      displayId: "Side",
    });
    const win = platform.window("demo");
    expect(win.options).toMatchObject({
      url: "index.html?view=demo",
      title: "BrindleMoss 示例窗口",
      x: 1520,
      y: 160,
      width: 520,
      height: 700,
      resizable: true,
      alwaysOnTop: false,
    });
    expect(win.position).toEqual({ x: 1520, y: 160, kind: "logical" });
    expect(win.focused).toBe(true);
  });

  it("opens at the newest message for a capture up, at the top otherwise", async () => {
    for (const [direction, url] of [
      ["up", "index.html?view=demo&at=end"],
      ["down", "index.html?view=demo"],
      [undefined, "index.html?view=demo"],
    ] as const) {
      await demo.openDemoTarget(direction);
      expect(platform.window("demo").options).toMatchObject({ url });
    }
  });

  it("opens at (80, 80) without a display id when there is no monitor", async () => {
    platform.monitors = [];
    const region = await demo.openDemoTarget();
    expect(region).toEqual({ x: 80, y: 80, width: 520, height: 700 });
    expect("displayId" in region).toBe(false);
  });

  it("closes an open demo window first, leaving exactly one", async () => {
    await demo.openDemoTarget();
    const first = platform.window("demo");
    await demo.openDemoTarget();
    expect(first.closed).toBe(true);
    expect([...platform.windows.keys()].filter((l) => l === "demo")).toHaveLength(1);
    expect(platform.calls.indexOf("demo.close")).toBeLessThan(
      platform.calls.lastIndexOf("create demo"),
    );
  });

  it("rejects with the creation error's text", async () => {
    platform.autoCreate = false;
    const opening = demo.openDemoTarget();
    await flush();
    platform.window("demo").emitCreationError("no web view");
    await expect(opening).rejects.toThrow("no web view");
  });

  it("closeDemoTarget closes the window when there is one", async () => {
    await expect(demo.closeDemoTarget()).resolves.toEqual({ ok: true });
    await demo.openDemoTarget();
    await demo.closeDemoTarget();
    expect(platform.windows.has("demo")).toBe(false);
  });
});

describe("the demo conversation", () => {
  it("has 48 messages built by the rule", () => {
    const m = demo.demoMessages;
    expect(m).toHaveLength(48);
    expect(m.map((x) => x.id)).toEqual(Array.from({ length: 48 }, (_, i) => i + 1));
    for (const i of [0, 20, 40]) {
      expect(m[i]).toMatchObject({ time: "2026年05月30日 10:00", sender: "同事甲" });
      expect(m[i].text).toBe("这是一条用于 OCR 采集的演示消息，包含中文和数字 123。");
    }
    expect(m[1].time).toBe("2026年05月30日 10:03");
    expect(m[19].time).toBe("2026年05月30日 10:57");
    expect(m[47]).toEqual({
      id: 48,
      time: "2026年05月30日 10:21",
      sender: "同事丙",
      text: "滚动导出应该能去重相邻帧里的重复文本。",
    });
    expect(m[4].sender).toBe("BrindleMoss");
    for (let i = 0; i + 20 < 48; i++) {
      expect({ ...m[i + 20], id: 0 }).toEqual({ ...m[i], id: 0 });
    }
  });

  it("scrolls to its end before the first paint when asked to", async () => {
    const { DemoTargetView } = await import("./DemoTargetView");
    const scrollTo = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
    try {
      window.history.replaceState(null, "", "/index.html?view=demo");
      render(<DemoTargetView />).unmount();
      expect(scrollTo).not.toHaveBeenCalled();
      window.history.replaceState(null, "", "/index.html?view=demo&at=end");
      render(<DemoTargetView />);
      expect(scrollTo).toHaveBeenCalledWith(0, document.documentElement.scrollHeight);
    } finally {
      scrollTo.mockRestore();
      window.history.replaceState(null, "", "/");
    }
  });

  it("renders one card per message under a sticky header", async () => {
    const { DemoTargetView } = await import("./DemoTargetView");
    const { container } = render(<DemoTargetView />);
    expect(screen.getByText("BrindleMoss 示例对话")).toBeInTheDocument();
    expect(screen.getByText("可滚动的 OCR 测试目标")).toBeInTheDocument();
    const cards = container.querySelectorAll(".demo-messages > article.demo-message");
    expect(cards).toHaveLength(48);
    expect(cards[47].querySelector("time")?.textContent).toBe("2026年05月30日 10:21");
    expect(cards[47].querySelector("h2")?.textContent).toBe("同事丙");
  });
});
