// The main window against the real core: presets, task list and settings loaded; every view
// (capture page idle and counting down, settings drawer, diagnostics drawer, a task's result)
// rendered with its key texts and kept as a screenshot.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { App, DATA_DIR, log, main, sql, waitFor } from "./lib/harness.mjs";
import { Keys } from "./lib/webdriver.mjs";

const BUILTIN = ["微信聊天记录面板", "飞书对话", "Telegram 桌面版", "网页长文"];

await main("main_window", async (ctx) => {
  const t0 = Date.now();
  const app = await App.launch(ctx);
  // Loaded: the first preset is chosen and the (empty) task list is shown.
  await app.waitText("微信聊天记录面板", { tag: "button", timeout: 15000 });
  await app.waitText("完成的采集会保存在这里");
  log(`launch to the loaded task list: ${Date.now() - t0} ms`);

  // Presets from the store, the first one chosen.
  const presets = sql("SELECT name FROM presets ORDER BY id").map((r) => r.name);
  assert.deepEqual(presets.slice(0, 4), BUILTIN);
  const body = await app.bodyText();
  assert.match(body, /微信聊天记录面板/);
  assert.match(body, /开始一次新采集/);
  assert.match(body, /800 × 600 像素/);
  assert.match(body, /位置 100, 100/);
  await app.shot("main-capture-idle");

  log("seeding a task and settings");
  // A stored task and a stored setting reach the page on the next load.
  const txt = path.join(DATA_DIR, "exports", "seeded.txt");
  fs.mkdirSync(path.dirname(txt), { recursive: true });
  fs.writeFileSync(txt, "第一行结果\nSecond line of the result\n");
  const now = Date.now();
  sql(
    `INSERT INTO tasks (created_at, completed_at, status, app_label, region_x, region_y, region_w,
       region_h, direction, frame_count, line_count, elapsed_ms, output_path)
     VALUES (${now}, ${now}, 'completed', '种子任务', 10, 20, 300, 200, 'down', 3, 2, 900,
       '${txt.replaceAll("'", "''")}')`,
  );
  const stored = {
    defaultDirection: "down",
    maxFrames: 0,
    scrollUnits: 0,
    captureShortcut: "CommandOrControl+Shift+A",
    onboardingCompleted: false,
    lastRegion: { x: 40, y: 50, width: 640, height: 480, displayId: null },
  };
  sql(`INSERT OR REPLACE INTO settings (key, value) VALUES ('app', '${JSON.stringify(stored)}')`);
  await app.s.cmd("POST", "/refresh", {});
  await app.waitText("种子任务", { timeout: 10000 });
  const loaded = await app.bodyText();
  assert.match(loaded, /向下 · 采集后续内容/);
  assert.match(loaded, /640 × 480 像素/);
  assert.match(loaded, /位置 40, 50/);

  log("template select");
  // The template select lists the four built-in presets.
  const trigger = await app.byText("微信聊天记录面板", { tag: "button" });
  assert.ok(trigger, "the template select");
  await trigger.click();
  for (const name of BUILTIN) await app.waitText(name, { tag: "[role='option']" });
  await app.s.pressKey(Keys.ESCAPE);

  log("countdown");
  // Countdown: the page counts down from 5, then cancels.
  await app.click("开始采集");
  await app.waitText("5 秒后开始", { timeout: 5000 });
  const counting = await app.bodyText();
  assert.match(counting, /正在采集你的内容/);
  assert.match(counting, /取消倒计时/);
  await app.shot("main-capture-countdown");
  await app.click("取消倒计时");
  await app.waitText("开始一次新采集", { timeout: 3000 });
  assert.equal(sql("SELECT count(*) AS n FROM tasks")[0].n, 1, "no capture was started");

  log("settings drawer");
  // Settings drawer.
  await app.click("设置");
  await app.waitText("采集设置");
  const settings = await app.bodyText();
  for (const t of ["配置采集方式和高级设置。", "模板", "方向", "高级设置"]) {
    assert.ok(settings.includes(t), `settings drawer shows "${t}"`);
  }
  await app.click("高级设置");
  await app.waitText("最大帧数");
  await app.shot("main-settings-drawer");
  await app.s.pressKey(Keys.ESCAPE);
  await waitFor("the drawer to close", async () => !(await app.byText("采集设置")));

  log("diagnostics drawer");
  // Diagnostics drawer with a real report.
  await app.click("诊断与权限");
  await app.waitText("权限、本机能力和活动记录。");
  await app.click("刷新诊断");
  await app.waitText("个显示器", { contains: true, timeout: 10000 });
  const diag = await app.bodyText();
  assert.match(diag, /1 个显示器/);
  assert.ok(diag.includes(DATA_DIR), "the report names the data directory");
  await app.shot("main-diagnostics-drawer");
  await app.s.pressKey(Keys.ESCAPE);
  await waitFor("the drawer to close", async () => !(await app.byText("诊断")));

  log("result view");
  // A task's result.
  await (await app.byText("种子任务", { tag: "strong" })).click();
  await app.waitText("Second line of the result", { contains: true });
  const result = await app.bodyText();
  assert.match(result, /采集结果/);
  assert.match(result, /第一行结果/);
  assert.match(result, /2 行文本 ·/);
  assert.match(result, /导出文件/);
  await app.shot("main-task-result");
});
