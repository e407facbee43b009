import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it } from "vitest";
import { installPagePlatform } from "../backend/pagePlatform";
import { FakePlatform, flush } from "../test/fakePlatform";
import * as views from "./OverlayView";
import * as toolbarViews from "./RegionToolbarView";
import type { SelectionScreen } from "./selectionTypes";

let platform: FakePlatform;

const display: SelectionScreen = {
  index: 1,
  displayId: "Side",
  physicalX: 2880,
  physicalY: 0,
  physicalWidth: 2000,
  physicalHeight: 1600,
  width: 1000,
  height: 800,
  scale: 2,
};
const channel = "region-selection:s1";

beforeEach(() => {
  platform = new FakePlatform();
  installPagePlatform(platform);
  Object.assign(window, { innerWidth: 1000, innerHeight: 800 });
});

async function renderOverlay() {
  const search =
    "?" + new URLSearchParams({ view: "overlay", session: "s1", screen: JSON.stringify(display) });
  const result = render(<views.OverlayView search={search} />);
  await flush();
  const root = result.container.querySelector("main.overlay-root") as HTMLElement;
  return { ...result, root };
}

function sent() {
  return platform.emitted.filter((e) => e.event === channel).map((e) => e.payload);
}

function drag(root: HTMLElement, from: [number, number], to: [number, number]) {
  fireEvent.pointerDown(root, { button: 0, clientX: from[0], clientY: from[1], pointerId: 1 });
  fireEvent.pointerMove(root, { clientX: to[0], clientY: to[1], pointerId: 1 });
  fireEvent.pointerUp(root, { clientX: to[0], clientY: to[1], pointerId: 1 });
}

describe("OverlayView", () => {
  it("marks the document as an overlay and dims it until a rectangle exists", async () => {
    const { root, unmount } = await renderOverlay();
    expect(document.documentElement).toHaveClass("is-overlay-view");
    expect(document.body).toHaveClass("is-overlay-view");
    expect(root.querySelector(".overlay-scrim")).not.toBeNull();
    expect(
      screen.getByText("拖拽框选 · Enter 确认 · 切换应用可继续准备 · Esc 取消"),
    ).toBeInTheDocument();
    unmount();
    expect(document.documentElement).not.toHaveClass("is-overlay-view");
  });

  it("a drag from bottom right to top left selects the rectangle and shows its size", async () => {
    const { root } = await renderOverlay();
    drag(root, [500, 400], [100, 100]);
    expect(sent()).toEqual([
      { action: "select", index: 1, x: 100, y: 100, width: 400, height: 300 },
    ]);
    expect(root.querySelector(".overlay-scrim")).toBeNull();
    const cutout = root.querySelector(".selection-cutout") as HTMLElement;
    expect(cutout.style.boxShadow).toBe("0 0 0 100000px rgba(10, 12, 16, 0.5)");
    expect(screen.getByText("800 × 600 像素")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "确认" })).toBeEnabled();
  });

  it("clamps a drag leaving the window to the display's edges", async () => {
    const { root } = await renderOverlay();
    drag(root, [900, 700], [1500, 1200]);
    expect(sent()).toEqual([
      { action: "select", index: 1, x: 900, y: 700, width: 100, height: 100 },
    ]);
  });

  it("a click or a small drag clears and brings the dim back", async () => {
    const { root } = await renderOverlay();
    drag(root, [100, 100], [300, 300]);
    drag(root, [50, 50], [57, 200]);
    expect(sent().at(-1)).toEqual({ action: "clear", index: 1 });
    expect(root.querySelector(".overlay-scrim")).not.toBeNull();
    expect(root.querySelector(".selection-cutout")).toBeNull();
  });

  it("hides the action bar while dragging and ignores other buttons", async () => {
    const { root } = await renderOverlay();
    fireEvent.pointerDown(root, { button: 2, clientX: 10, clientY: 10 });
    expect(root.querySelector(".selection-cutout")).toBeNull();
    drag(root, [100, 100], [300, 300]);
    fireEvent.pointerDown(root, { button: 0, clientX: 400, clientY: 400, pointerId: 1 });
    expect(root.querySelector(".selection-actions")).toBeNull();
    // A pointer cancel drops the drag and shows the committed rectangle again.
    fireEvent.pointerCancel(root, { pointerId: 1 });
    expect(root.querySelector(".selection-actions")).not.toBeNull();
    expect(sent()).toHaveLength(1);
  });

  it("a press on the action bar starts no drag", async () => {
    const { root } = await renderOverlay();
    drag(root, [100, 100], [300, 300]);
    const bar = root.querySelector(".selection-actions") as HTMLElement;
    fireEvent.pointerDown(bar, { button: 0, clientX: 120, clientY: 320 });
    expect(root.querySelector(".selection-actions")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "操作应用" }));
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    fireEvent.click(screen.getByRole("button", { name: "重选" }));
    expect(sent().slice(1)).toEqual([
      { action: "prepare", index: 1 },
      { action: "confirm", index: 1 },
      { action: "clear", index: 1 },
    ]);
    expect(root.querySelector(".overlay-scrim")).not.toBeNull();
  });

  it("nudges the committed rectangle with the arrow keys", async () => {
    const { root } = await renderOverlay();
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(sent()).toEqual([]);
    drag(root, [100, 100], [300, 300]);
    fireEvent.keyDown(window, { key: "ArrowRight", shiftKey: true });
    fireEvent.keyDown(window, { key: "ArrowDown", ctrlKey: true });
    expect(sent().slice(1)).toEqual([
      { action: "select", index: 1, x: 110, y: 100, width: 200, height: 200 },
      { action: "select", index: 1, x: 110, y: 100, width: 200, height: 202 },
    ]);
    // While dragging the arrows do nothing, and Enter still confirms.
    fireEvent.pointerDown(root, { button: 0, clientX: 400, clientY: 400, pointerId: 1 });
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(sent().slice(3)).toEqual([{ action: "confirm", index: 1 }]);
  });

  it("Escape and a right click cancel", async () => {
    const { root } = await renderOverlay();
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.contextMenu(root);
    expect(sent()).toEqual([
      { action: "cancel", index: 1 },
      { action: "cancel", index: 1 },
    ]);
  });

  it("drops its rectangle when another display takes the selection", async () => {
    const { root } = await renderOverlay();
    drag(root, [100, 100], [300, 300]);
    act(() => platform.deliver("region-selection:active", { index: 1 }));
    expect(root.querySelector(".selection-cutout")).not.toBeNull();
    act(() => platform.deliver("region-selection:active", { index: 0 }));
    expect(root.querySelector(".selection-cutout")).toBeNull();
  });

  it("places the action bar above near the bottom and the size label clear of it", async () => {
    const { root } = await renderOverlay();
    drag(root, [100, 20], [300, 780]);
    const bar = root.querySelector(".selection-actions") as HTMLElement;
    expect(bar.style.top).toBe("8px");
    // no room over the bar: the label stands under it, inside the rectangle (window y 48)
    const label = root.querySelector(".selection-size") as HTMLElement;
    expect(label.style.top).toBe("28px");
  });
});

describe("RegionToolbarView", () => {
  it("sends begin and cancel, and Escape cancels", async () => {
    render(<toolbarViews.RegionToolbarView search="?view=region-toolbar&session=s1" />);
    expect(screen.getByText("先切换到微信，打开需要采集的聊天，再开始框选。")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "开始框选" }));
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(sent()).toEqual([{ action: "begin" }, { action: "cancel" }, { action: "cancel" }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows an alert when a send fails", async () => {
    platform.emit = () => Promise.reject(new Error("no channel"));
    render(<toolbarViews.RegionToolbarView search="?view=region-toolbar&session=s1" />);
    fireEvent.click(screen.getByRole("button", { name: "开始框选" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("操作失败，请关闭此窗口后重试。");
  });
});

// Renders the view as the page does, outside act(), and presses Escape in the same task in which
// its text first reaches the document, before React's later tasks have run.
async function escapeOnFirstSight(view: ReactElement, text: string): Promise<void> {
  const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  const wasAct = actEnvironment.IS_REACT_ACT_ENVIRONMENT;
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
  const container = document.body.appendChild(document.createElement("div"));
  const root = createRoot(container);
  try {
    await new Promise<void>((resolve) => {
      const observer = new MutationObserver(() => {
        if (!container.textContent?.includes(text)) return;
        observer.disconnect();
        window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
        resolve();
      });
      observer.observe(container, { childList: true, subtree: true, characterData: true });
      root.render(view);
    });
  } finally {
    root.unmount();
    container.remove();
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = wasAct;
  }
}

describe("Escape as soon as a selection window shows its page", () => {
  const overlaySearch =
    "?" + new URLSearchParams({ view: "overlay", session: "s1", screen: JSON.stringify(display) });
  it.each([
    {
      name: "toolbar",
      view: <toolbarViews.RegionToolbarView search="?view=region-toolbar&session=s1" />,
      text: "开始框选",
      message: { action: "cancel" },
    },
    {
      name: "overlay",
      view: <views.OverlayView search={overlaySearch} />,
      text: "Esc 取消",
      message: { action: "cancel", index: 1 },
    },
  ])("the $name cancels", async ({ view, text, message }) => {
    await escapeOnFirstSight(view, text);
    expect(sent()).toEqual([message]);
  });
});
