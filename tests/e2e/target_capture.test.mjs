// A capture of a page the project did not tune for (one of tests/e2e/targets/ in a plain
// WebKitGTK window), with the settings a new user has: no "滚动单位", the default template.
// Started from the page as a user would; it ends by itself on unchanged frames.
//   node target_capture.test.mjs TARGET down|up
// TARGET is one of TARGETS below. With BM_E2E_FRAMES=DIR the screen under the
// region is also kept each time the page comes to rest (DIR/{name}-{n}.png, the scroll position
// in DIR/{name}-frames.json), to see what the run's frames showed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  App,
  ARTIFACTS,
  log,
  main,
  openChatWindow,
  sleep,
  sql,
  tool,
  waitFor,
  xdotool,
} from "./lib/harness.mjs";
import {
  checkFiles,
  chooseTemplate,
  DIRECTION_LABEL,
  startCapture,
  waitTaskEnd,
} from "./lib/flows.mjs";
import { GOAL, assertReading, checkRows, expectedFromLines, report } from "./lib/textcheck.mjs";

// Each target's window (x, y, width, height), the lines that stay at the top of frames (a sticky
// bar, a date pill): they count once, in no place of the reading order; the template a user
// would pick for it (none: the default one); and for a target still read below the goal (99 %
// of the characters of all its lines, see GOAL), a floor a little under the figure it reads at
// today.
const TARGETS = {
  chat: { window: [120, 60, 460, 600], sticky: [] },
  dark_chat: { window: [120, 60, 480, 620], sticky: [] },
  forum: {
    window: [120, 60, 560, 640],
    sticky: ["开源社区 · 讨论区 › 版本发布"],
  },
  slow_short: { window: [120, 60, 460, 500], sticky: [] },
  orders: { window: [120, 60, 460, 560], sticky: [] },
  // The "v" before a version number ("v3.2.0") is read as "V".
  short_notes: {
    window: [120, 60, 460, 500],
    sticky: [],
    floor: { accuracy: 0.975, missing: 0 },
  },
  team_chat: { window: [120, 60, 500, 640], sticky: [], preset: "飞书对话" },
  messenger: {
    window: [120, 60, 460, 520],
    sticky: ["3月12日", "今天"],
    preset: "Telegram 桌面版",
  },
  dark_team: { window: [120, 60, 520, 600], sticky: [], preset: "飞书对话" },
  inbox: { window: [120, 60, 500, 620], sticky: ["收件箱 (128)", "搜索邮件"] },
  feed: { window: [120, 60, 480, 600], sticky: [] },
  qa: { window: [120, 60, 460, 520], sticky: [] },
  chat_list: { window: [120, 60, 460, 560], sticky: ["消息"], preset: "Telegram 桌面版" },
  settings: { window: [120, 60, 460, 600], sticky: [] },
  comments: { window: [120, 60, 480, 600], sticky: [] },
  // A diff on tinted rows that touch: the "-" or "+" right after a line number and a lone "}"
  // on an indented line are left out.
  review: {
    window: [120, 60, 520, 300],
    sticky: [],
    floor: { accuracy: 0.98, missing: 0 },
  },
  // Targets no rule was written for (their frames are in tests/native/fixtures/untuned), held to
  // the goal with no floor.
  terminal: { window: [120, 60, 560, 480], sticky: [] },
  doc: { window: [120, 60, 600, 700], sticky: [] },
  cards: { window: [120, 60, 460, 640], sticky: [] },
  editor: { window: [120, 60, 520, 560], sticky: [] },
};

const target = process.argv[2];
const direction = process.argv[3] === "up" ? "up" : "down";
const spec = TARGETS[target];
if (!spec) throw new Error(`unknown target ${target}`);
const name = `${target}_capture_${direction}${process.env.GDK_SCALE ? `_scale${process.env.GDK_SCALE}` : ""}`;

// Keeps the region's picture each time the page has been still for a while after a scroll.
function keepFrames(win, region, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const shots = [];
  let seen = -1;
  let lastShot = null;
  let stop = false;
  const done = (async () => {
    while (!stop) {
      await sleep(100);
      const n = win.scrolls.length;
      if (n === seen) continue;
      const y = win.scrolls.at(-1);
      await sleep(350);
      if (win.scrolls.length !== n || y === lastShot) continue;
      seen = n;
      lastShot = y;
      const file = path.join(dir, `${name}-${shots.length}.png`);
      await tool("screenshot", region.x, region.y, region.width, region.height, file);
      shots.push({ file: path.basename(file), scroll: y, height: region.height, at: Date.now() });
    }
  })();
  return async () => {
    stop = true;
    await done;
    fs.writeFileSync(path.join(dir, `${name}-frames.json`), JSON.stringify(shots, null, 1));
    return shots;
  };
}

await main(name, async (ctx) => {
  const file = path.join(process.env.BM_E2E_SOURCE ?? ".", `tests/e2e/targets/${target}.html`);
  const win = await openChatWindow(ctx, ...spec.window, file);
  const region = { x: win.x, y: win.y, width: win.width, height: win.height, displayId: null };
  if (direction === "up") {
    // Start from the bottom, as a user scrolling there would.
    await xdotool("mousemove", win.x + win.width / 2, win.y + win.height / 2);
    await xdotool("click", "--repeat", 40, "--delay", 10, 5);
    await waitFor(
      "the page at its bottom",
      async () => {
        const n = win.scrolls.length;
        await sleep(600);
        return n > 0 && win.scrolls.length === n;
      },
      { timeout: 20000 },
    );
  }
  const start = win.scrolls.at(-1) ?? 0;

  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  // The region as a selection would leave it; the page picks it up on its next load. Every
  // other setting is a new user's, "滚动单位" unset.
  const stored = {
    defaultDirection: direction,
    maxFrames: 0,
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: region,
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  await app.s.cmd("POST", "/refresh", {});
  await app.waitBody(`${region.width} × ${region.height}`);
  await app.waitText(DIRECTION_LABEL[direction], { tag: "button" });
  if (spec.preset) await chooseTemplate(app, spec.preset);

  const frames = process.env.BM_E2E_FRAMES;
  const id = await startCapture(app, "Team chat");
  const stopFrames = frames ? keepFrames(win, region, frames) : null;
  const t = await waitTaskEnd(id);
  const shots = stopFrames ? await stopFrames() : [];
  log(
    `task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines, ${t.elapsed_ms} ms`,
  );
  const body = await app.bodyText();
  const notice = body.includes("滚动校准失败");
  const { lines, json } = checkFiles(t);
  for (const ext of ["txt", "md", "json"]) {
    const out = t.output_path.replace(/\.txt$/, `.${ext}`);
    fs.copyFileSync(out, path.join(ARTIFACTS, `${name}.${ext}`));
  }
  const sticky = new Set(spec.sticky);
  const expected = [
    ...spec.sticky.map((text) => ({ text, pos: null })),
    ...expectedFromLines(win.lines.filter((l) => !sticky.has(l))),
  ];
  const result = checkRows(expected, lines);
  const perFrame = t.elapsed_ms / Math.max(1, t.frame_count);
  log(`\n${lines.join("\n")}\n${report(result)}`);
  log(
    `frames ${t.frame_count}, ${perFrame.toFixed(0)} ms per frame, scrolled from ${start} to ` +
      `${win.scrolls.at(-1)}, calibration notice ${notice ? "shown" : "none"}` +
      (frames ? `, ${shots.length} still pictures in ${frames}` : ""),
  );
  fs.writeFileSync(
    path.join(ARTIFACTS, `${name}.result.json`),
    JSON.stringify(
      { task: t, notice, perFrame, scrolls: win.scrolls, expected: win.lines, rows: lines, result },
      null,
      1,
    ),
  );
  assert.equal(t.status, "completed", t.error_message ?? "");
  assert.equal(t.direction, direction);
  assert.ok(!notice, "no calibration notice");
  // A target that still falls short of the goal keeps at least its measured figures.
  const floor = spec.floor ?? GOAL;
  if (spec.floor) log(`below the goal: held to ${JSON.stringify(floor)}`);
  assertReading(result, floor);
  assert.equal(t.line_count, lines.length);
  assert.equal(json.frames.length, t.frame_count);
  assert.ok(win.scrolls.length > 0, "the page was scrolled");
});
