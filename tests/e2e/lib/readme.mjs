// The README's screenshots, taken during a real capture of the demo window: the overlay over the
// demo window, the result view of the capture and the main window with its task list. Each is
// written to the artifacts as readme-<name>.png and, with BM_E2E_UPDATE_DOCS=1, to docs/<name>.png
// of the source tree.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { log, screenShot, sleep, waitFor, xdotool } from "./harness.mjs";
import { Keys } from "./webdriver.mjs";

const DOCS = path.join(process.env.BM_E2E_SOURCE ?? "", "docs");

function publish(file, name) {
  if (process.env.BM_E2E_UPDATE_DOCS !== "1") return;
  fs.copyFileSync(file, path.join(DOCS, `${name}.png`));
  log(`docs/${name}.png updated`);
}

// The main window, raised above the demo window, as the README shows it.
export async function readmeMainShot(app, name) {
  await xdotool("search", "--onlyvisible", "--name", "^BrindleMoss$", "windowactivate", "--sync");
  await sleep(300);
  publish(await app.shot(`readme-${name}`), name);
}

// Xvfb has no compositor, so a transparent overlay shows black. For the screenshot only, a
// compositing manager runs while the selection is open (the overlay picks its visual when it is
// created); without xcompmgr the overlay is taken as it is.
async function startCompositor() {
  const proc = spawn("xcompmgr", [], { stdio: "ignore" });
  const started = await new Promise((resolve) => {
    proc.on("error", () => resolve(false));
    proc.on("spawn", () => resolve(true));
  });
  if (!started) {
    log("no xcompmgr: the overlay is taken without a compositor");
    return () => {};
  }
  await sleep(300);
  return () => proc.kill("SIGTERM");
}

// From the main window: "选择区域", "开始框选", a rectangle dragged over the region, shown on the
// overlay; then Escape cancels the selection, so the region applied before stays.
export async function readmeOverlay(app, region) {
  const stopCompositor = await startCompositor();
  try {
    await selectAndShoot(app, region);
  } finally {
    stopCompositor();
  }
}

async function selectAndShoot(app, region) {
  await app.click("选择区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.click("开始框选");
  const overlay = await app.switchToWindow("the overlay", (u) => u.includes("view=overlay"));
  await app.waitText("拖拽框选 · Enter 确认 · 切换应用可继续准备 · Esc 取消");
  const { x, y, width, height } = region;
  await xdotool("mousemove", x, y);
  await xdotool("mousedown", 1);
  // one step: under Xvfb the overlay keeps traces of every rectangle it showed on the way
  await sleep(40);
  await xdotool("mousemove", x + width, y + height);
  await sleep(40);
  await xdotool("mouseup", 1);
  await app.s.switchTo(overlay);
  await app.waitText(`${width} × ${height} 像素`);
  await sleep(300);
  // the rectangle with the dimmed screen around it
  const margin = 60;
  const left = Math.max(0, x - margin);
  const top = Math.max(0, y - margin);
  const file = await screenShot(
    "readme-overlay",
    left,
    top,
    width + margin + (x - left),
    height + 2 * margin + (y - top),
  );
  publish(file, "overlay");
  await app.pressKeyAndLeave(Keys.ESCAPE);
  await waitFor("the selection to close", async () => {
    for (const h of await app.s.windowHandles()) {
      await app.s.switchTo(h);
      if (/view=(overlay|region-toolbar)/.test(await app.s.url())) return false;
    }
    return true;
  });
  await app.switchToMain();
}
