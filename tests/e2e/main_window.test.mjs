// The main window against the real core: presets, task list and settings loaded; every view
// (capture page idle and counting down, settings drawer, diagnostics drawer, a task's result)
// rendered with its key texts and kept as a screenshot.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { App, DATA_DIR, log, main, sql, waitFor } from "./lib/harness.mjs";
import { settings as storedSettings } from "./lib/flows.mjs";
import { Keys } from "./lib/webdriver.mjs";

const BUILTIN = ["微信聊天记录面板", "飞书对话", "Telegram 桌面版", "网页长文"];

// The shell is exactly the window's height: the page itself never scrolls, and the work area
// ends 12 pixels above the window's bottom edge.
async function checkFitsWindow(app, what) {
  const m = await app.s.execute(
    `const main = document.querySelector(".workspace-main").getBoundingClientRect();
     return { scroll: document.scrollingElement.scrollHeight, width: innerWidth,
              height: innerHeight, bottom: main.bottom };`,
  );
  log(`${what}: ${m.width} × ${m.height}, page ${m.scroll} tall, work area ends at ${m.bottom}`);
  assert.equal(m.scroll, m.height, `${what}: the page scrolls`);
  assert.equal(Math.round(m.bottom), m.height - 12, `${what}: the outer spacing at the bottom`);
  return m;
}

async function resizeMain(app, width, height) {
  await app.s.cmd("POST", "/window/rect", { width, height });
  await waitFor(`the page at ${width} × ${height}`, () =>
    app.s.execute("return innerWidth === arguments[0] && innerHeight === arguments[1];", [
      width,
      height,
    ]),
  );
}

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
  assert.deepEqual(
    await checkFitsWindow(app, "default size").then((m) => [m.width, m.height]),
    [1160, 760],
  );
  // The selected "新建采集" keeps its fill under the pointer.
  const newCapture = await app.button("新建采集");
  await app.s.performActions([
    {
      type: "pointer",
      id: "mouse",
      parameters: { pointerType: "mouse" },
      actions: [{ type: "pointerMove", origin: newCapture.ref, x: 0, y: 0 }],
    },
  ]);
  // read once hovered and the fill's transition, which starts from the selected fill, has ended
  const hovered = await waitFor("the hover's transition to end", () =>
    app.s.execute(
      `const b = arguments[0];
       if (!b.matches(":hover") || b.getAnimations().some((a) => a.playState === "running"))
         return null;
       return [b.matches(":hover"), getComputedStyle(b).backgroundColor];`,
      [newCapture.ref],
    ),
  );
  assert.deepEqual(hovered, [true, "rgb(219, 234, 255)"], "the selected fill under the pointer");
  await app.s.releaseActions();

  await resizeMain(app, 920, 620);
  await checkFitsWindow(app, "minimum size");
  await resizeMain(app, 1160, 760);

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
  await app.waitText("种子任务");
  const loaded = await app.bodyText();
  assert.match(loaded, /向下 · 采集后续内容/);
  assert.match(loaded, /640 × 480 像素/);
  assert.match(loaded, /位置 40, 50/);
  // A history row: the icon beside the name, the details under the name.
  const row = await app.s.execute(
    `const item = document.querySelector(".history-item");
     const box = (el) => el.getBoundingClientRect().toJSON();
     return { item: box(item), icon: box(item.querySelector("svg")),
              name: box(item.querySelector(".history-item-name")),
              details: box(item.querySelector(".history-item-details")) };`,
  );
  log(`history row ${JSON.stringify(row)}`);
  assert.ok(row.icon.right <= row.name.left, "the icon stands left of the name");
  assert.ok(row.icon.top < row.name.bottom && row.name.top < row.icon.bottom, "on the name's line");
  assert.ok(row.details.top >= row.name.bottom, "the details under the name");
  assert.ok(row.item.height < 80, `a row ${row.item.height} tall`);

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
  await app.waitText("秒后开始", { contains: true });
  const counting = await app.bodyText();
  assert.match(counting, /正在采集你的内容/);
  assert.match(counting, /取消倒计时/);
  // Cancelled at once: on a loaded machine a screenshot here can outlast the five seconds.
  await app.click("取消倒计时");
  await app.waitText("开始一次新采集");
  // The cancel releases the controls (that it does so at once, not when the running second
  // ends, the page's own tests check on a fake clock).
  const start = await app.button("开始采集");
  await waitFor("the controls released", () => start.enabled());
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
  // Escape while typing a shortcut stores it, as leaving the field would.
  const shortcutField = app.s.element(
    await app.s.execute(
      `return [...document.querySelectorAll("label")]
         .find((l) => l.textContent.includes("框选快捷键")).querySelector("input");`,
    ),
  );
  await waitFor("the shortcut field enabled", () => shortcutField.enabled());
  await shortcutField.cmd("POST", "/clear", {});
  await shortcutField.sendKeys("Ctrl+Alt+K");
  await app.s.pressKey(Keys.ESCAPE);
  await waitFor("the drawer to close", async () => !(await app.byText("采集设置")));
  await waitFor("the shortcut stored", () => storedSettings()?.captureShortcut === "Ctrl+Alt+K");
  assert.doesNotMatch(await app.bodyText(), /设置保存失败/);

  log("diagnostics drawer");
  // Diagnostics drawer with a real report.
  await app.click("诊断与权限");
  await app.waitText("权限、本机能力和活动记录。");
  await app.click("刷新诊断");
  // the report comes within a second, however busy the machine; the page shows it when it can
  await app.waitText("个显示器", { contains: true });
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
