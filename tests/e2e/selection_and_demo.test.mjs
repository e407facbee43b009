// Region selection in the real application: "选择区域" opens the toolbar, "开始框选" the overlay,
// a drag with synthetic pointer input and Enter give the region and its snapshot. Then the demo
// window: opened at 80, 80 with 48 cards, scrolling under wheel input. Under GDK_SCALE the
// same in GTK's logical units: the pointer and the screen work in pixels, the region in points,
// and the snapshot has the pixels of the rectangle drawn (the e2e tool's screenshots are in
// points, as GTK's root window is).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
const run = promisify(execFile);

import { App, DATA_DIR, log, main, screenShot, sql, waitFor, xdotool } from "./lib/harness.mjs";
import { Keys } from "./lib/webdriver.mjs";

// GTK's window scale, as GDK reads GDK_SCALE.
const S = Math.max(1, Number.parseInt(process.env.GDK_SCALE ?? "1", 10) || 1);
const suffix = S > 1 ? `-scale${S}` : "";

// The PNG's size from its header.
function pngSize(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.subarray(1, 4).toString("latin1"), "PNG");
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

function lastRegion() {
  const row = sql("SELECT value FROM settings WHERE key = 'app'")[0];
  return row ? JSON.parse(row.value).lastRegion : null;
}

await main(`selection_and_demo${suffix.replace("-", "_")}`, async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");

  // Selection: toolbar, overlay, drag, Enter.
  await app.click("选择区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.waitText("开始框选");
  await screenShot(`selection-toolbar${suffix}`, 0, 0, 1920, 1080);
  await app.click("开始框选");
  const overlay = await app.switchToOverlay();

  // From the point (300, 200) to (700, 500), at their pixels.
  await xdotool("mousemove", 300 * S, 200 * S);
  await xdotool("mousedown", 1);
  for (const [x, y] of [
    [350, 250],
    [500, 380],
    [700, 500],
  ]) {
    await xdotool("mousemove", x * S, y * S);
    // each rectangle on the way is drawn before the next
    await app.waitText(`${(x - 300) * S} × ${(y - 200) * S} 像素`);
  }
  await xdotool("mouseup", 1);
  await app.s.switchTo(overlay);
  // The overlay counts the pixels.
  await app.waitText(`${400 * S} × ${300 * S} 像素`);
  await screenShot(`selection-overlay${suffix}`, 0, 0, 1000, 700);
  await app.pressKeyAndLeave(Keys.ENTER);

  await app.waitBody("400 × 300 像素");
  await app.waitBody("位置 300, 200");
  const region = lastRegion();
  assert.deepEqual(
    { x: region.x, y: region.y, width: region.width, height: region.height },
    { x: 300, y: 200, width: 400, height: 300 },
  );
  const preview = path.join(DATA_DIR, "screenshots", "region-preview.png");
  assert.ok(fs.existsSync(preview), "the snapshot file");
  assert.deepEqual(pngSize(preview), { width: 400 * S, height: 300 * S });
  // The selection starts the countdown by itself; stop it.
  await app.waitText("取消倒计时");
  await app.shot(`selection-applied${suffix}`);
  await app.click("取消倒计时");
  await app.waitText("开始一次新采集");
  for (const h of await app.s.windowHandles()) {
    await app.s.switchTo(h);
    const u = await app.s.url();
    assert.ok(!u.includes("view=overlay") && !u.includes("view=region-toolbar"), `left over: ${u}`);
  }
  await app.switchToMain();

  // The demo window.
  await app.click("打开示例窗口");
  await waitFor("the demo region", () => {
    const r = lastRegion();
    return r && r.width === 520 && r.height === 700;
  });
  const demoRegion = lastRegion();
  assert.equal(demoRegion.x, 80);
  assert.equal(demoRegion.y, 80);
  await app.switchToWindow("the demo window", (u) => u.includes("view=demo"));
  await app.waitText("BrindleMoss 示例对话");
  const cards = await app.s.findAll(".demo-message");
  assert.equal(cards.length, 48);
  // The frame's top-left corner is at 80, 80 (xwininfo -frame, in pixels); its content is
  // 520 × 700 points.
  const wid = (await xdotool("search", "--name", "BrindleMoss 示例窗口")).trim().split("\n")[0];
  const frame = (await run("xwininfo", ["-id", wid, "-frame"])).stdout;
  assert.match(frame, new RegExp(`Width: ${520 * S}\\s+Height: ${700 * S}\\s`));
  assert.match(frame, new RegExp(`-geometry \\d+x\\d+\\+${80 * S}\\+${80 * S}\\s`));
  const inner = (await run("xwininfo", ["-id", wid])).stdout;
  log(
    `demo content at ${inner.match(/Absolute upper-left X:\s+(\d+)/)[1]},${inner.match(/Absolute upper-left Y:\s+(\d+)/)[1]}`,
  );
  await app.shot(`demo-window${suffix}`);

  assert.equal(await app.s.execute("return window.scrollY;"), 0);
  await xdotool("mousemove", (80 + 260) * S, (80 + 350) * S);
  await xdotool("click", "--repeat", 5, "--delay", 40, 5);
  await waitFor(
    "the demo to scroll",
    async () => (await app.s.execute("return window.scrollY;")) > 0,
  );
  const top = await app.s.execute(
    "return document.querySelector('.demo-header').getBoundingClientRect().top;",
  );
  log(`header top after scrolling: ${top}`);
  assert.ok(Math.abs(top) <= 1, "the header stays at the top");
});
