// A capture of a chat the project did not tune for (tests/e2e/targets/chat.html in a plain
// WebKitGTK window), with the settings a new user has: no "滚动单位", the default template.
// Started from the page as a user would; it ends by itself on unchanged frames.
//   node chat_capture.test.mjs down|up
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
  waitFor,
  xdotool,
} from "./lib/harness.mjs";
import { checkFiles, DIRECTION_LABEL, startCapture, waitTaskEnd } from "./lib/flows.mjs";
import { checkRows, expectedFromLines, report } from "./lib/textcheck.mjs";

const direction = process.argv[2] === "up" ? "up" : "down";
const name = `chat_capture_${direction}${process.env.GDK_SCALE ? `_scale${process.env.GDK_SCALE}` : ""}`;

await main(name, async (ctx) => {
  const win = await openChatWindow(ctx, 120, 60, 460, 600);
  const region = { x: win.x, y: win.y, width: win.width, height: win.height, displayId: null };
  if (direction === "up") {
    // Start from the bottom of the conversation, as a user scrolling there would.
    await xdotool("mousemove", win.x + win.width / 2, win.y + win.height / 2);
    await xdotool("click", "--repeat", 40, "--delay", 10, 5);
    await waitFor("the chat at its bottom", async () => {
      const n = win.scrolls.length;
      await sleep(400);
      return n > 0 && win.scrolls.length === n;
    });
  }

  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集", { timeout: 15000 });
  // The region as a selection would leave it; the page picks it up on its next load. Every
  // other setting is a new user's, "滚动单位" unset.
  const stored = {
    defaultDirection: direction,
    maxFrames: 0,
    // A new user's "滚动单位": the run calibrates the scroll itself.
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: region,
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  await app.s.cmd("POST", "/refresh", {});
  await app.waitBody(`${region.width} × ${region.height}`, { timeout: 10000 });
  await app.waitText(DIRECTION_LABEL[direction], { tag: "button" });

  const id = await startCapture(app, "Team chat");
  const t = await waitTaskEnd(id);
  log(
    `task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines, ${t.elapsed_ms} ms`,
  );
  assert.equal(t.status, "completed", t.error_message ?? "");
  assert.equal(t.direction, direction);
  const body = await app.bodyText();
  assert.ok(!body.includes("滚动校准失败"), "no calibration notice");

  const { lines, json } = checkFiles(t);
  for (const ext of ["txt", "md", "json"]) {
    const file = t.output_path.replace(/\.txt$/, `.${ext}`);
    fs.copyFileSync(file, path.join(ARTIFACTS, `${name}.${ext}`));
  }
  const result = checkRows(expectedFromLines(win.lines), lines);
  log(`\n${lines.join("\n")}\n${report(result)}`);
  log(
    `frames ${t.frame_count}, ${(t.elapsed_ms / Math.max(1, t.frame_count)).toFixed(0)} ms per frame`,
  );
  assert.ok(result.accuracy >= 0.99, `character accuracy ${result.accuracy}`);
  assert.ok(result.spurious.length <= 1, `${result.spurious.length} spurious rows`);
  assert.deepEqual(result.missing, []);
  assert.deepEqual(result.outOfOrder, [], "reading order");
  assert.equal(t.line_count, lines.length);
  assert.equal(json.frames.length, t.frame_count);
  assert.ok(win.scrolls.length > 0, "the chat was scrolled");
});
