// Where the scroll calibration leaves the view: a page one wheel notch from its end in the capture
// direction ("near": the calibration's first scroll hits the end) or from its other end ("far"),
// captured for one frame with a new user's settings. The first frame shows the view the user
// left, to the notch: exactly where the end is a whole number of notches away, and never further
// on in the capture direction, which would lose rows the user framed.
//   node calibration_return.test.mjs down|up near|far
import assert from "node:assert/strict";
import path from "node:path";

import { App, log, main, openChatWindow, sleep, sql, waitFor, xdotool } from "./lib/harness.mjs";
import { DIRECTION_LABEL, startCapture, waitTaskEnd } from "./lib/flows.mjs";

const direction = process.argv[2] === "up" ? "up" : "down";
const where = process.argv[3] === "far" ? "far" : "near";
const WINDOW = [120, 60, 460, 520];

// Every scroll position the page reports, with the time it came.
function timedScrolls(win) {
  const seen = [];
  let buf = "";
  win.proc.stdout.on("data", (d) => {
    buf += d.toString("utf8");
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (line.startsWith("scroll ")) seen.push({ t: Date.now(), y: Number(line.slice(7)) });
    }
  });
  return seen;
}

// Scroll positions where the page came to rest, one per burst of scroll events.
function rests(events, gapMs = 600) {
  const out = [];
  for (let i = 0; i < events.length; ++i) {
    const next = events[i + 1];
    if (!next || next.t - events[i].t > gapMs) out.push(events[i].y);
  }
  return out;
}

async function wheel(win, button, times) {
  const n = win.scrolls.length;
  await xdotool("click", "--repeat", times, "--delay", 10, button);
  await waitFor(
    "the page at rest",
    async () => {
      const m = win.scrolls.length;
      await sleep(700);
      return m > n && win.scrolls.length === m;
    },
    { timeout: 20000 },
  );
  return win.scrolls.at(-1);
}

await main(`calibration_return_${direction}_${where}`, async (ctx) => {
  const file = path.join(process.env.BM_E2E_SOURCE ?? ".", "tests/e2e/targets/qa.html");
  const win = await openChatWindow(ctx, ...WINDOW, file);
  const events = timedScrolls(win);
  const region = { x: win.x, y: win.y, width: win.width, height: win.height, displayId: null };
  await xdotool("mousemove", win.x + win.width / 2, win.y + win.height / 2);
  // Button 4 scrolls towards the top, 5 towards the bottom. The end a notch away is the one the
  // capture goes towards ("near") or the other one ("far").
  const towardsBottom = (direction === "down") === (where === "near");
  const bottom = await wheel(win, 5, 40);
  let start;
  if (towardsBottom) {
    start = await wheel(win, 4, 1);
  } else {
    assert.equal(await wheel(win, 4, 40), 0);
    start = await wheel(win, 5, 1);
  }
  const notch = towardsBottom ? bottom - start : start;
  log(`page end ${bottom}, start ${start}, a notch ${notch} px`);
  assert.ok(notch > 0 && notch < bottom, "the page is more than a notch taller than the view");

  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  const stored = {
    defaultDirection: direction,
    maxFrames: 1,
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: region,
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  await app.s.cmd("POST", "/refresh", {});
  await app.waitBody(`${region.width} × ${region.height}`);
  await app.waitText(DIRECTION_LABEL[direction], { tag: "button" });

  const from = events.length;
  const id = await startCapture(app, "Team chat");
  const t = await waitTaskEnd(id);
  assert.equal(t.status, "completed", t.error_message ?? "");
  await waitFor(
    "the page at rest",
    async () => {
      const m = events.length;
      await sleep(1000);
      return events.length === m;
    },
    { timeout: 20000 },
  );
  // The last rest follows the frame's own scroll; the one before it is where the frame was taken.
  const stops = rests(events.slice(from));
  log(`rests during the run: ${JSON.stringify(stops)}`);
  assert.ok(stops.length >= 1, "the frame loop scrolled");
  const frame = stops.length >= 2 ? stops.at(-2) : start;
  const behind = direction === "down" ? start - frame : frame - start;
  log(`the first frame at ${frame}: ${behind} px behind the view the user left`);
  assert.ok(behind >= 0, `the first frame is past the user's view by ${-behind} px`);
  assert.ok(behind < notch, `the first frame is ${behind} px behind the user's view`);
  if (where === "near") assert.equal(frame, start, "a page end a whole notch away: exact");
});
