// A capture of the demo window started from the page as a user would: the demo link,
// "开始采集", the countdown; it ends by itself on unchanged frames.
//   node demo_capture.test.mjs down|up
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { App, ARTIFACTS, log, main, waitFor, xdotool } from "./lib/harness.mjs";
import {
  checkFiles,
  setDirection,
  settings,
  startCapture,
  task,
  waitTaskEnd,
} from "./lib/flows.mjs";
import { readmeMainShot, readmeOverlay } from "./lib/readme.mjs";
import {
  assertReading,
  checkRows,
  demoExpected,
  norm,
  report,
  similarity,
} from "./lib/textcheck.mjs";

const direction = process.argv[2] === "up" ? "up" : "down";
const HEADER = ["BrindleMoss 示例对话", "可滚动的 OCR 测试目标"];
const DEMO_TITLE = "BrindleMoss 示例窗口";

// The sticky header is one visual line; a row that holds both of its parts counts as both.
function splitHeader(rows) {
  const both = norm(HEADER.join(""));
  return rows.flatMap((r) => (similarity(norm(r), both) >= 0.8 ? HEADER : [r]));
}

await main(`demo_capture_${direction}`, async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  await setDirection(app, direction);
  // A new user's settings: no "滚动单位", so the run calibrates the scroll itself.

  await app.click("打开示例窗口");
  await waitFor("the demo region", () => settings()?.lastRegion?.width === 520);
  await app.switchToWindow("the demo window", (u) => u.includes("view=demo"));
  await app.waitText("BrindleMoss 示例对话");
  if (direction === "up") {
    // Start from the bottom of the conversation, as a user scrolling there would.
    await xdotool("mousemove", 80 + 260, 80 + 350);
    await xdotool("click", "--repeat", 60, "--delay", 10, 5);
    await waitFor("the demo at its bottom", () =>
      app.s.execute(
        "return Math.ceil(window.scrollY + window.innerHeight) >= document.documentElement.scrollHeight;",
      ),
    );
  }
  await app.switchToMain();
  if (direction === "down") await readmeOverlay(app, settings().lastRegion);

  const id = await startCapture(app, DEMO_TITLE);
  // The running view once a frame is in.
  await waitFor("a processed frame", () => {
    const t = task(id);
    return t && (t.frame_count > 0 || !["running", "paused"].includes(t.status));
  });
  await app.shot(`demo-${direction}-running`);
  const t = await waitTaskEnd(id);
  log(
    `task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines, ${t.elapsed_ms} ms`,
  );
  assert.equal(t.status, "completed", t.error_message ?? "");
  assert.equal(t.direction, direction);
  assert.ok(!(await app.bodyText()).includes("滚动校准失败"), "no calibration notice");

  const { lines, json } = checkFiles(t);
  for (const ext of ["txt", "md", "json"]) {
    const file = t.output_path.replace(/\.txt$/, `.${ext}`);
    fs.copyFileSync(file, path.join(ARTIFACTS, `demo-${direction}.${ext}`));
  }
  // The region starts at the window's frame, so its title bar is in every frame too: a reading
  // of the title is no spurious row, and the recogniser may also leave it out (light on blue).
  const expected = [{ text: DEMO_TITLE, pos: null, optional: true }, ...demoExpected(HEADER)];
  const result = checkRows(expected, splitHeader(lines));
  log(`\n${lines.join("\n")}\n${report(result)}`);
  log(
    `frames ${t.frame_count}, ${(t.elapsed_ms / Math.max(1, t.frame_count)).toFixed(0)} ms per frame`,
  );
  assertReading(result);
  assert.equal(t.line_count, lines.length);

  // One JSON record per processed frame; the row counts the processed frames (the frame that
  // found the view unchanged for the last time is not processed).
  assert.equal(json.frames.length, t.frame_count);
  const numbers = json.frames.map((f) => f.frame_no);
  const sorted = [...numbers].sort((a, b) => a - b);
  assert.deepEqual(
    sorted,
    Array.from({ length: sorted.length }, (_, i) => i + 1),
  );
  assert.deepEqual(numbers, direction === "down" ? sorted : [...sorted].reverse());

  // The page shows the new task's result.
  await app.waitText("采集结果");
  await app.waitText("同事甲", { contains: true, timeout: 10000 });
  await app.shot(`demo-${direction}-result`);
  if (direction === "down") {
    await readmeMainShot(app, "result");
    await app.click("新建采集");
    await app.waitText("开始一次新采集");
    await readmeMainShot(app, "main-window");
  }
});
