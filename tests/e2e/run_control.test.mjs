// Pause and resume during a run, then "结束采集": the task ends "cancelled" with its TXT kept.
import assert from "node:assert/strict";
import fs from "node:fs";

import { App, log, main, sleep, waitFor } from "./lib/harness.mjs";
import {
  setDirection,
  setScrollUnits,
  settings,
  startCapture,
  task,
  waitTaskEnd,
} from "./lib/flows.mjs";

const DEMO_TITLE = "BrindleMoss 示例窗口";

await main("run_control", async (ctx) => {
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  await setDirection(app, "down");
  // Seven wheel notches a frame (five lines each), without a calibration.
  await setScrollUnits(app, 35);
  await app.click("打开示例窗口");
  await waitFor("the demo region", () => settings()?.lastRegion?.width === 520);
  await app.switchToMain();

  const id = await startCapture(app, DEMO_TITLE);
  await waitFor("a processed frame", () => task(id).line_count > 0);

  await app.click("暂停");
  await waitFor("the task paused", () => task(id).status === "paused");
  await app.waitBody("已暂停");
  await app.shot("run-paused");
  // The loop holds: no frame is processed while paused.
  const held = task(id).frame_count;
  await sleep(2500);
  assert.equal(task(id).frame_count, held);
  assert.equal(task(id).status, "paused");

  await app.click("继续采集");
  await waitFor("the task running again", () => task(id).status === "running");
  await waitFor("a frame after the resume", () => task(id).frame_count > held);

  await app.click("结束采集");
  const t = await waitTaskEnd(id);
  log(`task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines`);
  assert.equal(t.status, "cancelled");
  const rows = fs
    .readFileSync(t.output_path, "utf8")
    .split("\n")
    .filter((l) => l.trim());
  assert.ok(rows.length > 0, "the TXT keeps its rows");
  assert.equal(rows.length, t.line_count);
  await app.waitText("采集结果");
  await app.waitBody(rows[0]);
});
