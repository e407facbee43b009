// The selection overlay read by its pixels: before a drag the screen shows through an even dim;
// after a drag drawn in many steps the inside of the one rectangle is clear (no outline or size
// label of a rectangle on the way), the outside keeps the same dim (it does not pile up), and the
// same holds after "操作应用" and "开始框选". Near the bottom of the screen the size label and the
// action bar do not cover each other.
// With WebKit's compositing mode on, under a compositor. With the argument "software" (WebKit
// drawing without its compositing mode, where the overlay shows a still image of the screen):
// first with no compositing manager at all, then under one from "开始框选" on.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";

import {
  App,
  log,
  main,
  screenShot,
  skip,
  tool,
  waitFor,
  xdotool,
  openTextWindow,
} from "./lib/harness.mjs";
import { readPng } from "./lib/png.mjs";
import { Keys } from "./lib/webdriver.mjs";

const W = 1920;
const H = 1080;

async function startCompositor(ctx) {
  const proc = spawn("xcompmgr", [], { stdio: "ignore" });
  const started = await new Promise((resolve) => {
    proc.on("error", () => resolve(false));
    proc.on("spawn", () => resolve(true));
  });
  if (!started) skip("no xcompmgr");
  ctx.cleanups.push(() => proc.kill("SIGTERM"));
  // It owns the screen's compositing-manager selection once it composites.
  await waitFor(
    "the compositor",
    async () => (await tool("selection-owner", "_NET_WM_CM_S0")).trim() !== "0",
  );
}

const grey = ([r, g, b]) => Math.round((r + g + b) / 3);

function spread(values) {
  return [Math.min(...values), Math.max(...values)];
}

const software = process.argv.includes("software");
const prefix = software ? "overlay-software" : "overlay";

async function shoot(name) {
  return readPng(await screenShot(`${prefix}-${name}`, 0, 0, W, H));
}

// A drag in steps; each rectangle on the way is drawn (its size label shows) before the next.
async function drag(app, from, to, steps) {
  await xdotool("mousemove", from[0], from[1]);
  await xdotool("mousedown", 1);
  for (let i = 1; i <= steps; ++i) {
    const x = Math.round(from[0] + ((to[0] - from[0]) * i) / steps);
    const y = Math.round(from[1] + ((to[1] - from[1]) * i) / steps);
    await xdotool("mousemove", x, y);
    await app.waitText(`${Math.abs(x - from[0])} × ${Math.abs(y - from[1])} 像素`);
  }
  await xdotool("mouseup", 1);
}

// Inside the rectangle (its border left out) white like the window under it; around it one dim
// no darker than before the drag.
function checkOneRectangle(png, rect, dim, what) {
  const inner = [];
  for (let y = rect.y + 4; y < rect.y + rect.height - 4; y += 3) {
    for (let x = rect.x + 4; x < rect.x + rect.width - 4; x += 3) inner.push(grey(png.at(x, y)));
  }
  const [innerMin] = spread(inner);
  log(`${what}: inside ${spread(inner)}`);
  assert.ok(innerMin >= 245, `${what}: something is drawn inside the rectangle (grey ${innerMin})`);
  const outside = [];
  for (let x = rect.x - 150; x < rect.x + rect.width + 150; x += 2) {
    outside.push(grey(png.at(x, rect.y - 60)), grey(png.at(x, rect.y + rect.height + 60)));
  }
  for (let y = rect.y; y < rect.y + rect.height; y += 2) {
    outside.push(grey(png.at(rect.x + rect.width + 60, y)));
  }
  const [lo, hi] = spread(outside);
  log(`${what}: around ${lo}–${hi}, the dim before ${dim}`);
  assert.ok(lo >= dim - 6 && hi <= dim + 6, `${what}: the dim around is ${lo}–${hi}, not ${dim}`);
}

// The screen once the overlay's repaint has reached it: shots are taken until one shows the
// rectangle clear (the repaint may come a little after the page's text); that one is checked.
async function settled(name, rect, dim, what) {
  let png = null;
  await waitFor(`${what}: the repaint on the screen`, async () => {
    png = await shoot(name);
    try {
      checkOneRectangle(png, rect, dim, what);
      return true;
    } catch {
      return false;
    }
  }).catch(() => {});
  checkOneRectangle(png, rect, dim, what);
}

await main(software ? "overlay_pixels_software" : "overlay_pixels", async (ctx) => {
  if (!software) await startCompositor(ctx);
  const app = await App.launch(ctx);
  await app.waitText("微信聊天记录面板", { tag: "button", timeout: 15000 });
  // a white window under the overlay; its text stays left of x = 800
  await openTextWindow(ctx, 200, 120, 1500, 900);

  await app.click("选择区域");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  await app.click("开始框选");
  const overlay = await app.switchToOverlay();
  // the page's first frame may come a little after its text, and the screen behind the dim a
  // little after that
  const before = await waitFor(
    "the overlay's first frame over the screen",
    async () => {
      const png = await shoot("before-drag");
      const g = grey(png.at(1200, 500));
      return g > 100 && g < 160 ? png : null;
    },
    { interval: 300 },
  );
  const dims = [];
  for (let x = 900; x < 1600; x += 10)
    for (let y = 300; y < 900; y += 50) dims.push(grey(before.at(x, y)));
  const [dimLo, dimHi] = spread(dims);
  log(`before the drag: the white window reads ${dimLo}–${dimHi} under the dim`);
  assert.ok(dimHi - dimLo <= 4, "an uneven dim before the drag");
  assert.ok(dimLo > 100 && dimHi < 160, `the screen does not show through the dim (${dimLo})`);
  const dim = Math.round((dimLo + dimHi) / 2);

  // From bottom right to top left: every rectangle on the way, with its outline and its size
  // label, lies inside the last one.
  const rect = { x: 1000, y: 300, width: 500, height: 400 };
  await drag(app, [rect.x + rect.width, rect.y + rect.height], [rect.x, rect.y], 12);
  await app.s.switchTo(overlay);
  await app.waitText(`${rect.width} × ${rect.height} 像素`);
  await settled("after-drag", rect, dim, "after the drag");

  await app.click("操作应用");
  await app.switchToWindow("the selection toolbar", (u) => u.includes("view=region-toolbar"));
  if (software) await startCompositor(ctx);
  await app.click("开始框选");
  await app.s.switchTo(overlay);
  await app.waitText(`${rect.width} × ${rect.height} 像素`);
  await settled("after-prepare", rect, dim, "back from 操作应用");

  // Near the bottom: the bar goes above the rectangle, the label above the bar.
  const low = { x: 300, y: 700, width: 400, height: H - 700 - 20 };
  await drag(app, [low.x, low.y], [low.x + low.width, low.y + low.height], 4);
  await app.waitText(`${low.width} × ${low.height} 像素`);
  const boxes = await app.s.execute(
    `const b = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
     return { label: b(".selection-size"), bar: b(".selection-actions") };`,
  );
  log(`near the bottom: ${JSON.stringify(boxes)}`);
  const { label, bar } = boxes;
  const apart =
    label.bottom <= bar.top ||
    label.top >= bar.bottom ||
    label.right <= bar.left ||
    label.left >= bar.right;
  assert.ok(apart, "the size label and the action bar cover each other");
  await screenShot(`${prefix}-near-bottom`, 0, low.y - 200, 1000, H - low.y + 200);

  await app.pressKeyAndLeave(Keys.ESCAPE);
  await waitFor("the selection to close", async () => {
    for (const h of await app.s.windowHandles()) {
      await app.s.switchTo(h);
      if (/view=(overlay|region-toolbar)/.test(await app.s.url())) return false;
    }
    return true;
  });
});
