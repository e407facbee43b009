// The application never captures itself. After Enter in the overlay the main window is shown
// again, without focus, over the rectangle just drawn on the demo window; a user who does not
// switch windows within the countdown still gets the demo's text and none of the main window's,
// and its preview shows the demo. With "compositor", the same under xcompmgr.
//   node own_window.test.mjs [compositor]
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

import { App, ARTIFACTS, DATA_DIR, log, main, screenShot, skip, sleep, waitFor, xdotool } from "./lib/harness.mjs";
import { checkFiles, settings, task, lastTask } from "./lib/flows.mjs";
import { readPng } from "./lib/png.mjs";
import { Keys } from "./lib/webdriver.mjs";
const run = promisify(execFile);

const compositor = process.argv[2] === "compositor";
// Texts of the main window that lie over the rectangle: its sidebar and its capture page.
const OWN_TEXTS = ["本地文字采集", "新建采集", "查看当前采集", "采集记录", "工作台", "正在采集", "倒计时"];

async function startCompositor(ctx) {
  const proc = spawn("xcompmgr", [], { stdio: "ignore" });
  const started = await new Promise((resolve) => {
    proc.on("error", () => resolve(false));
    proc.on("spawn", () => resolve(true));
  });
  if (!started) skip("no xcompmgr");
  ctx.cleanups.push(() => proc.kill("SIGTERM"));
  await sleep(300);
}

async function windowState(wid) {
  return (await run("xprop", ["-id", wid, "_NET_WM_STATE"])).stdout;
}

// The grey spread of a PNG's pixels: a preview of text on a light page has dark and light ones.
function greySpread(file) {
  const png = readPng(file);
  let lo = 255;
  let hi = 0;
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      const [r, g, b] = png.at(x, y);
      const grey = Math.round((r + g + b) / 3);
      lo = Math.min(lo, grey);
      hi = Math.max(hi, grey);
    }
  }
  return { lo, hi };
}

await main(`own_window${compositor ? "_compositor" : ""}`, async (ctx) => {
  if (compositor) await startCompositor(ctx);
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集", { timeout: 15000 });
  // The main window over the demo's right half (as the window manager places it, or moved there).
  const mainWid = (await xdotool("search", "--onlyvisible", "--name", "^BrindleMoss$")).trim().split("\n")[0];
  await xdotool("windowmove", "--sync", mainWid, 300, 60);

  await app.click("打开示例窗口");
  await waitFor("the demo region", () => settings()?.lastRegion?.width === 520);
  await app.switchToMain();

  await app.click("选择区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.click("开始框选");
  const overlay = await app.switchToOverlay();
  await sleep(300);
  // A rectangle inside the demo's cards (80..600 × 80..780), under the main window.
  await xdotool("mousemove", 100, 200);
  await xdotool("mousedown", 1);
  for (const [x, y] of [
    [400, 300],
    [500, 500],
    [580, 700],
  ]) {
    await xdotool("mousemove", x, y);
    await sleep(40);
  }
  await xdotool("mouseup", 1);
  await app.s.switchTo(overlay);
  await app.waitText("480 × 500 像素");
  const before = lastTask()?.id ?? 0;
  await app.pressKeyAndLeave(Keys.ENTER);

  // No one switches windows: the countdown runs with the main window shown again.
  await app.waitText("取消倒计时", { timeout: 10000 });
  const preview = path.join(DATA_DIR, "screenshots", "region-preview.png");
  await waitFor("the preview", () => fs.existsSync(preview));
  fs.copyFileSync(preview, path.join(ARTIFACTS, `own-window-preview${compositor ? "-compositor" : ""}.png`));
  const spread = greySpread(preview);
  log(`preview grey ${spread.lo}..${spread.hi}`);
  assert.ok(spread.hi - spread.lo > 100, "the preview shows the demo's text, not a blank");
  await screenShot(`own-window-countdown${compositor ? "-compositor" : ""}`, 0, 0, 1920, 1080);

  const id = await waitFor(
    "the task row",
    () => {
      const t = lastTask();
      return t && t.id > before ? t.id : null;
    },
    { timeout: 15000 },
  );
  await waitFor("two frames", () => (task(id)?.frame_count ?? 0) >= 2, { timeout: 60000 });
  await screenShot(`own-window-running${compositor ? "-compositor" : ""}`, 0, 0, 1920, 1080);
  const state = await windowState(mainWid);
  log(`main window ${mainWid}: ${state.trim()}`);
  assert.match(state, /_NET_WM_STATE_BELOW/, "kept below while it runs");
  await app.click("结束采集");
  const t = await waitFor(
    `task ${id} to end`,
    () => {
      const r = task(id);
      return r && !["running", "paused"].includes(r.status) ? r : null;
    },
    { timeout: 60000, interval: 300 },
  );
  assert.equal(t.status, "cancelled", t.error_message ?? "");
  const { lines } = checkFiles(t);
  log(lines.join("\n"));
  assert.ok(lines.some((l) => l.includes("同事")), "the demo's messages are read");
  for (const own of OWN_TEXTS) {
    assert.ok(!lines.some((l) => l.includes(own)), `none of the main window's text: ${own}`);
  }
  await waitFor(
    "the main window back in the stack",
    async () => !/_NET_WM_STATE_BELOW/.test(await windowState(mainWid)),
  );
});
