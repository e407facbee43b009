import { pagePlatform } from "../backend/pagePlatform";
import type { PlatformWindow, Unlisten } from "../backend/pagePlatform";
import type { OkResult, Region } from "../backend/types";

export const demoLabel = "demo";
export const demoWidth = 520;
export const demoHeight = 700;
const demoOffset = 80;

function payloadText(payload: unknown): string {
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

function waitCreated(win: PlatformWindow): Promise<void> {
  const removers: Unlisten[] = [];
  return new Promise<void>((resolve, reject) => {
    win.onceCreated(() => resolve()).then((r) => removers.push(r), reject);
    win
      .onceCreationError((payload) => reject(new Error(payloadText(payload))))
      .then((r) => removers.push(r), reject);
  }).finally(() => {
    for (const remove of removers) remove();
  });
}

/** The query key that opens the conversation at its newest message, as a chat app does. */
export const demoAtEndKey = "at";

/**
 * Opens the demo conversation window (closing an older one) and returns its rectangle. For a
 * capture "up" (earlier messages) it opens at its newest message, as a chat does; otherwise at
 * its top.
 */
export async function openDemoTarget(direction?: string): Promise<Region> {
  const platform = pagePlatform();
  const old = (await platform.getAllWindows()).find((w) => w.label === demoLabel);
  if (old) await old.close();

  const first = (await platform.availableMonitors())[0];
  const x = first ? first.position.x / first.scaleFactor + demoOffset : demoOffset;
  const y = first ? first.position.y / first.scaleFactor + demoOffset : demoOffset;

  const win = platform.createWindow(demoLabel, {
    url: direction === "up" ? `index.html?view=demo&${demoAtEndKey}=end` : "index.html?view=demo",
    title: "BrindleMoss 示例窗口",
    x,
    y,
    width: demoWidth,
    height: demoHeight,
    resizable: true,
    alwaysOnTop: false,
  });
  await waitCreated(win);
  await win.setLogicalPosition(x, y);
  await win.setFocus();

  const region: Region = {
    x: Math.round(x),
    y: Math.round(y),
    width: demoWidth,
    height: demoHeight,
  };
  if (first?.name) region.displayId = first.name;
  return region;
}

export async function closeDemoTarget(): Promise<OkResult> {
  const win = (await pagePlatform().getAllWindows()).find((w) => w.label === demoLabel);
  if (win) await win.close();
  return { ok: true };
}

export interface DemoMessage {
  id: number;
  time: string;
  sender: string;
  text: string;
}

const demoSenders = ["同事甲", "同事乙", "同事丙", "同事丁", "BrindleMoss"];
const demoTexts = [
  "这是一条用于 OCR 采集的演示消息，包含中文和数字 123。",
  "请在 18:00 前确认本周摘要。",
  "滚动导出应该能去重相邻帧里的重复文本。",
  "Apple Vision OCR 会在本机完成文字识别。",
  "如果屏幕录制权限开启，这个窗口可以作为端到端测试目标。",
];

export const demoMessages: DemoMessage[] = Array.from({ length: 48 }, (_, i) => ({
  id: i + 1,
  time: `2026年05月30日 10:${String((3 * i) % 60).padStart(2, "0")}`,
  sender: demoSenders[i % 5],
  text: demoTexts[i % 5],
}));
