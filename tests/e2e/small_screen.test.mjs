// The main window on a small screen (800 × 600, or 1920 × 1080 at GDK_SCALE=2, 960 × 540
// points): it opens inside the work area and maximises to it; nothing scrolls sideways, every
// control can be reached, and after "开始采集" the countdown and "取消倒计时" are on the screen.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { App, log, main, screenShot, waitFor, xdotool } from "./lib/harness.mjs";
const run = promisify(execFile);

const S = Math.max(1, Number.parseInt(process.env.GDK_SCALE ?? "1", 10) || 1);

async function screenSize() {
  const out = (await run("xdpyinfo")).stdout;
  const [, w, h] = out.match(/dimensions:\s+(\d+)x(\d+) pixels/);
  return { width: Number(w), height: Number(h) };
}

// The main window's frame on the screen, in pixels.
async function frame(wid) {
  const out = (await run("xwininfo", ["-id", wid, "-frame"])).stdout;
  const n = (re) => Number(out.match(re)[1]);
  return {
    x: n(/Absolute upper-left X:\s+(-?\d+)/),
    y: n(/Absolute upper-left Y:\s+(-?\d+)/),
    width: n(/Width:\s+(\d+)/),
    height: n(/Height:\s+(\d+)/),
  };
}

function inside(f, screen) {
  return f.x >= 0 && f.y >= 0 && f.x + f.width <= screen.width && f.y + f.height <= screen.height;
}

// Problems in the page: sideways scrolling, controls that cannot be reached, or elements whose
// text matches one of `visible` (patterns) outside the window.
async function problems(app, visible = []) {
  return app.s.execute(
    `const visible = arguments[0];
     const problems = [];
     const need = (ok, text) => { if (!ok) problems.push(text); };
     need(document.scrollingElement.scrollWidth <= innerWidth, "the page scrolls sideways");
     for (const el of document.querySelectorAll("*")) {
       if (!["auto", "scroll"].includes(getComputedStyle(el).overflowX)) continue;
       need(el.scrollWidth <= el.clientWidth + 1, (el.className || el.tagName) + " scrolls sideways");
     }
     const onTop = (el) => {
       const r = el.getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return hit && (hit === el || el.contains(hit));
     };
     for (const text of visible) {
       const el = [...document.querySelectorAll("button, strong, span, p")].find(
         (e) => new RegExp("^" + text + "$").test(e.textContent.trim()));
       if (!el) { problems.push(text + " is missing"); continue; }
       const r = el.getBoundingClientRect();
       need(r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
            text + " outside the window at " + [r.left, r.top, r.right, r.bottom].map(Math.round));
       need(onTop(el), text + " is covered");
     }
     for (const el of document.querySelectorAll("button, [role='combobox']")) {
       if (!el.getClientRects().length) continue;
       el.scrollIntoView({ block: "nearest", inline: "nearest" });
       need(onTop(el), (el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 16) +
            " cannot be reached");
     }
     return problems;`,
    [visible],
  );
}

await main(`small_screen${S > 1 ? `_scale${S}` : ""}`, async (ctx) => {
  const screen = await screenSize();
  const name = `small-screen-${screen.width}x${screen.height}${S > 1 ? `-scale${S}` : ""}`;
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集", { timeout: 15000 });
  const wid = (await xdotool("search", "--onlyvisible", "--name", "^BrindleMoss$"))
    .trim()
    .split("\n")[0];
  const opened = await waitFor("the window placed", async () => {
    const f = await frame(wid);
    return f.width > 0 ? f : null;
  });
  log(`screen ${screen.width}×${screen.height}, window ${JSON.stringify(opened)}`);
  await screenShot(`${name}-opened`, 0, 0, screen.width / S, screen.height / S);
  assert.ok(inside(opened, screen), `the window fits the screen: ${JSON.stringify(opened)}`);
  assert.deepEqual(await problems(app, ["开始采集", "选择区域"]), []);

  await app.s.cmd("POST", "/window/maximize", {});
  const maximised = await waitFor("the window maximised", async () => {
    const f = await frame(wid);
    return f.width >= screen.width * 0.9 ? f : null;
  });
  log(`maximised ${JSON.stringify(maximised)}`);
  assert.ok(inside(maximised, screen), `maximised inside the screen: ${JSON.stringify(maximised)}`);

  await app.click("开始采集");
  await app.waitText("秒后开始", { contains: true });
  // Read while the countdown runs: a screenshot on a busy machine can outlast it.
  const countdown = await problems(app, ["取消倒计时", "\\d 秒后开始"]);
  await app.click("取消倒计时");
  await screenShot(`${name}-countdown-cancelled`, 0, 0, screen.width / S, screen.height / S);
  assert.deepEqual(countdown, []);
  await app.waitText("开始一次新采集", { timeout: 3000 });
});
