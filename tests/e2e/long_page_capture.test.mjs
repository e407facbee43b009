// The same road over a target the test makes itself: a plain GTK window with a long page of
// Chinese and English paragraphs and headings. Then the task's result view: the text, copy to
// the clipboard, and re-export to Markdown and JSON beside the TXT.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import {
  App,
  ARTIFACTS,
  log,
  main,
  openTextWindow,
  sleep,
  sql,
  tool,
  waitFor,
} from "./lib/harness.mjs";
import { checkFiles, choose, chooseTemplate, startCapture, waitTaskEnd } from "./lib/flows.mjs";
import { assertReading, checkRows, report } from "./lib/textcheck.mjs";

await main("long_page_capture", async (ctx) => {
  const win = await openTextWindow(ctx, 140, 60, 620, 460);
  const region = { x: win.x, y: win.y, width: win.width, height: win.height, displayId: null };
  const app = await App.launch(ctx);
  await app.waitText("开始一次新采集");
  // The region as a selection would leave it; the page picks it up on its next load.
  const stored = {
    defaultDirection: "down",
    maxFrames: 0,
    // A new user's "滚动单位": the run calibrates the scroll itself.
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: region,
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  await app.s.cmd("POST", "/refresh", {});
  await app.waitBody(`${region.width} × ${region.height} 像素`);
  await chooseTemplate(app, "网页长文");

  const id = await startCapture(app, "Long text");
  const t = await waitTaskEnd(id);
  log(
    `task ${id}: ${t.status}, ${t.frame_count} frames, ${t.line_count} lines, ${t.elapsed_ms} ms`,
  );
  assert.equal(t.status, "completed", t.error_message ?? "");
  assert.equal(t.app_label, "网页长文");
  assert.ok(!(await app.bodyText()).includes("滚动校准失败"), "no calibration notice");
  const { lines, json } = checkFiles(t);
  fs.copyFileSync(t.output_path, path.join(ARTIFACTS, "long-page.txt"));
  const expected = win.lines.map((text, pos) => ({ text, pos }));
  const result = checkRows(expected, lines);
  log(`\n${lines.join("\n")}\n${report(result)}`);
  log(
    `frames ${t.frame_count}, ${(t.elapsed_ms / Math.max(1, t.frame_count)).toFixed(0)} ms per frame`,
  );
  assertReading(result);
  assert.equal(json.frames.length, t.frame_count);
  assert.ok(win.scrolls.at(-1) > 0, "the page was scrolled");

  // The result view shows the text.
  await app.waitText("采集结果");
  await app.waitBody(lines[lines.length - 1]);
  await app.shot("long-page-result");

  // Copy: the clipboard holds the TXT's text.
  await app.click("复制全文");
  const txt = fs.readFileSync(t.output_path, "utf8");
  await app.waitBody(`已复制 ${txt.length} 个字符`);
  const clip = await tool("clipboard");
  assert.equal(clip.trimEnd(), txt.trimEnd());

  // Re-export: the Markdown and the JSON file come back beside the TXT.
  const md = t.output_path.replace(/\.txt$/, ".md");
  const js = t.output_path.replace(/\.txt$/, ".json");
  const ownMd = fs.readFileSync(md, "utf8");
  fs.rmSync(md);
  fs.rmSync(js);
  await app.click("导出文件");
  await app.waitBody(`已导出 ${lines.length} 行：${md}`);
  assert.equal(fs.readFileSync(md, "utf8"), ownMd);
  await choose(app, "Markdown", "JSON");
  await app.click("导出文件");
  await app.waitBody(`已导出 ${lines.length} 行：${js}`);
  const re = JSON.parse(fs.readFileSync(js, "utf8"));
  assert.equal(re.frames.length, 1);
  assert.equal(re.frames[0].frame_no, 1);
  assert.deepEqual(
    re.frames[0].lines.map((l) => l.text),
    lines.map((l) => l.trim()),
  );
  await waitFor("the task list reloaded", () => app.byText("网页长文", { tag: "strong" }));
  await app.shot("long-page-exported");
  // Left open and idle: WebKit lets its shared script context go after some ten idle seconds
  // on the clock. The idle is the case under test, not a wait for something: the application
  // must outlive it and answer the next command.
  await sleep(15000);
  assert.ok(app.alive(), "the application is still running after it idled");
  fs.rmSync(js);
  await app.click("导出文件");
  await waitFor("the JSON file exported again", () => fs.existsSync(js));
});
