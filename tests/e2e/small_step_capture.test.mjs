// A step under one wheel notch, set by hand ("滚动单位" 1 to 4), with a template that stops
// after two unchanged frames: every frame must move the view, so the run reads the text window
// to its last line instead of stopping on frames that posted no notch.
//   node small_step_capture.test.mjs UNITS
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { App, ARTIFACTS, log, main, openTextWindow, sql } from "./lib/harness.mjs";
import { checkFiles, chooseTemplate, startCapture, waitTaskEnd } from "./lib/flows.mjs";
import { assertReading, checkRows, report } from "./lib/textcheck.mjs";

const units = Number(process.argv[2] ?? 1);
const TEMPLATE = "小步滚动";

await main(`small_step_capture_${units}`, async (ctx) => {
  const win = await openTextWindow(ctx, 140, 60, 620, 460);
  const region = {
    x: win.x,
    y: win.y,
    width: win.width,
    height: win.height,
    displayId: null,
  };
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  const stored = {
    defaultDirection: "down",
    maxFrames: 0,
    scrollUnits: units,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: region,
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  // A user's template: chunks of one unit, ended by two unchanged frames.
  sql(
    "INSERT INTO presets (name, overlap_px, render_delay_ms, row_merge_threshold, " +
      "confidence_threshold, scroll_chunk, max_empty_frames, is_builtin) " +
      `VALUES ('${TEMPLATE}', 80, 600, 18, 0.5, 1, 2, 0)`,
  );
  await app.s.cmd("POST", "/refresh", {});
  await app.waitBody(`${region.width} × ${region.height} 像素`, {
    timeout: 10000,
  });
  await chooseTemplate(app, TEMPLATE);

  const id = await startCapture(app, "Long text");
  const t = await waitTaskEnd(id, { timeout: 240000 });
  log(
    `task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines, ${t.elapsed_ms} ms`,
  );
  assert.equal(t.status, "completed", t.error_message ?? "");
  const { lines } = checkFiles(t);
  for (const ext of ["txt", "json"]) {
    const out = t.output_path.replace(/\.txt$/, `.${ext}`);
    fs.copyFileSync(out, path.join(ARTIFACTS, `small_step_${units}.${ext}`));
  }
  const result = checkRows(
    win.lines.map((text, pos) => ({ text, pos })),
    lines,
  );
  log(`\n${lines.join("\n")}\n${report(result)}`);
  log(`scrolled to ${win.scrolls.at(-1)}`);
  assertReading(result);
});
